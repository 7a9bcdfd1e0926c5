// What start-up needs of the media servers and linear television: the one
// process-wide engine, its channel libraries and stream resolvers, and the
// Jellyfin and Plex adapters. Declared here; start-up wires them in once the
// engine exists in the build.
#pragma once

#include "search/archive/linear_duration.h"
