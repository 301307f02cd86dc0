// Everything the system reaches of the platform.
#pragma once

#include "platform/board.h"
#include "platform/console.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/gpio.h"
#include "platform/settings.h"
#include "platform/stream.h"
#include "platform/threads.h"
