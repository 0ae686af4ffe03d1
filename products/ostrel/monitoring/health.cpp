#include "products/ostrel/monitoring/health.h"
