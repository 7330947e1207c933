// The address shown in the stream's URL: the first IPv4 address of an
// interface that is up and not the loopback, else 127.0.0.1.
#ifndef VISTRA_URL_ADDRESS_H_
#define VISTRA_URL_ADDRESS_H_

#include <string>

std::string UrlAddress();

#endif  // VISTRA_URL_ADDRESS_H_
