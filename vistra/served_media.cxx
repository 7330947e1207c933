/*
 * Builds both sources from the media bin, audio first in declaration order.
 */
#include "vistra/served_media.h"

ServedMedia::ServedMedia(GstElement* mediaBin, const MH264VideoServerMediaSubsession& video,
                         const MAACAudioServerMediaSubsession& audio)
    : mAudio(audio.createNewStreamSource(mediaBin)), mVideo(video.createNewStreamSource(mediaBin)) {}
