#include "table/lock_regions.h"
