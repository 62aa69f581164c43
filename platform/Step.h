// Step macros: each checks one step of a function, writes its step line and,
// on failure, returns the step's result code from the enclosing function.
// They expect the function's TraceHelper to be named `trace`.
//
//   STEP_IF(step, condition, code)   fails when condition is true
//   STEP_HR(step, expression)        fails when the HRESULT is negative
//   STEP_BOOL(step, expression)      fails when the BOOL is FALSE; code from GetLastError
//   STEP_WIN32(step, expression)     fails when the LSTATUS is not ERROR_SUCCESS
//
// The code is computed before anything is traced, and tracing keeps the
// thread's last error, so a caller still sees the first failure.
#pragma once

#include "Result.h"
#include "Trace.h"

#define STEP_IF(step, condition, code)                                                              \
    do {                                                                                            \
        if (condition) {                                                                            \
            const HRESULT hrStep_ = (code);                                                         \
            return LogStepFailure(__FILE__, __LINE__, trace.Name(), step, #condition, hrStep_);     \
        }                                                                                           \
        LogStepSuccess(trace.Name(), step);                                                         \
    } while (0)

#define STEP_HR(step, expression)                                                                   \
    do {                                                                                            \
        const HRESULT hrStep_ = (expression);                                                       \
        if (FAILED(hrStep_)) {                                                                      \
            return LogStepFailure(__FILE__, __LINE__, trace.Name(), step, "FAILED(hResult)", hrStep_); \
        }                                                                                           \
        LogStepSuccess(trace.Name(), step);                                                         \
    } while (0)

#define STEP_BOOL(step, expression)                                                                 \
    do {                                                                                            \
        if (!(expression)) {                                                                        \
            const HRESULT hrStep_ = LastErrorResult();                                              \
            return LogStepFailure(__FILE__, __LINE__, trace.Name(), step, "bResult == FALSE", hrStep_); \
        }                                                                                           \
        LogStepSuccess(trace.Name(), step);                                                         \
    } while (0)

#define STEP_WIN32(step, expression)                                                                \
    do {                                                                                            \
        const LONG lStep_ = (expression);                                                           \
        if (lStep_ != ERROR_SUCCESS) {                                                              \
            return LogStepFailure(__FILE__, __LINE__, trace.Name(), step, "lResult != ERROR_SUCCESS", \
                                  HResultFromStatus(lStep_));                                       \
        }                                                                                           \
        LogStepSuccess(trace.Name(), step);                                                         \
    } while (0)

// A failure line without returning, for paths that go on (only traced).
#define LOG_STEP_FAILURE(step, reason, code) \
    LogStepFailure(__FILE__, __LINE__, trace.Name(), step, reason, code)

#define LOG_STEP(step) LogStepSuccess(trace.Name(), step)
