// The list builder shared with the import plug-ins.
#pragma once

#include "tpiimport/list_maker.h"
