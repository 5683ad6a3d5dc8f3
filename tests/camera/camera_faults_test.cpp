#include "camera_fixture.h"
