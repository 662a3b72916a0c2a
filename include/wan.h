// wan routines shared across files
#pragma once
#include <string>
