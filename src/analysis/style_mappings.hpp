#pragma once

// The style mapping table lives in its own folder; this name stays for its earlier includers.
#include "analysis/style_mappings/style_mappings.hpp"
