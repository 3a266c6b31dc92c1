#pragma once
// Property trees, typed values and their byte encoding.
#include "treeval/memstream.h"
#include "treeval/property.h"
#include "treeval/value.h"
