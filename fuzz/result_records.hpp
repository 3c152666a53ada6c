#pragma once

#include "zuno_proc_sdk/records.hpp"

// Calls visit.template operator()<R>() for each of the five result records.
template <class Visit>
void for_each_result_record(Visit&& visit) {
  using namespace zuno_proc_sdk;
  visit.template operator()<ActionSetOutput>();
  visit.template operator()<ServiceSetOutput>();
  visit.template operator()<ServiceStopOutput>();
  visit.template operator()<ServiceRestartOutput>();
  visit.template operator()<ServiceStatusOutput>();
}
