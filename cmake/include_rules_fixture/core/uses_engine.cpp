#include <vector>
#include "engine/jobs/jobs.h"
