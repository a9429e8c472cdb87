#pragma once
// The session store: the only way engine-side programs touch session folders and state files.
#include "core/store/clean.h"
#include "core/store/clock.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "core/store/fs.h"
#include "core/store/lock.h"
#include "core/store/path.h"
#include "core/store/session.h"
