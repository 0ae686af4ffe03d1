#include "products/ostrel/monitoring/prometheus.h"
