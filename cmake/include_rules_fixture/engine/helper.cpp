#include "tests/fixtures/tempdir.h"
