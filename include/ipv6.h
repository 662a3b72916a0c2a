// ipv6 routines shared across files
#pragma once
#include <string>
