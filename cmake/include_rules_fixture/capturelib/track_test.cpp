#include "core/audio/resample.h"
#include "tests/fixtures/tempdir.h"
