#include "common/transfer/TransTask.h"

TransTask::TransTask() = default;
TransTask::~TransTask() = default;
