#include "speech/hub/ModelDownloader.h"
