// The page base has a source file of its own so that its meta-object is built once.
#include "base_page.h"
