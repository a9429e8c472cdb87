#pragma once
// The session store: the only way engine-side programs touch session folders and state files.
#include "engine/store/clean.h"
#include "engine/store/clock.h"
#include "engine/store/errors.h"
#include "engine/store/files.h"
#include "engine/store/fs.h"
#include "engine/store/lock.h"
#include "engine/store/path.h"
#include "engine/store/session.h"
