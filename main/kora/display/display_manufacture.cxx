/*
 * Gives the factory-test display a destructor that calls StopUntilExit.
 */
#include "main/kora/display/display_manufacture.h"

DisplayManufacture::~DisplayManufacture() { StopUntilExit(); }
