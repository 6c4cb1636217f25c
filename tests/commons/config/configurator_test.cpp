#include "commons/config/configurator.hpp"
