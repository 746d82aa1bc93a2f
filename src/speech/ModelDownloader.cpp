#include "speech/ModelDownloader.h"
