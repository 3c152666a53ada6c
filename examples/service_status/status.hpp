#pragma once

#include <string>

// Prints "NAME: STATE" (and " (pid N)" when the supervisor gives one) on standard output;
// false, with the failure on standard error, when the supervisor cannot say.
bool print_service_status(const std::string& name);
