// The page files (frontend/), compiled into the program at build time.
#pragma once

#include "base/embedded.h"

const base::EmbeddedTree& frontendTree();
