#pragma once
// The 2D graphics library: graphic view, layers, sprites, wires and charts.
#include "drawlet/chart.h"
#include "drawlet/gobject.h"
#include "drawlet/gview.h"
#include "drawlet/layer.h"
#include "drawlet/sprite.h"
#include "drawlet/types.h"
#include "drawlet/wire.h"
