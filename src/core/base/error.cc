/*
 * Maps each ErrorKind to the prefix that EngineError::Display puts in front of the message. Every
 * prefix ends in a colon and a space, so the message follows it directly.
 */
#include "core/base/error.h"

namespace tarn {

const char* EngineError::Prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return "not found: ";
    case ErrorKind::kAlreadyExists:
      return "already exists: ";
    case ErrorKind::kInvalidArgument:
      return "invalid argument: ";
    case ErrorKind::kPermissionDenied:
      return "permission denied: ";
    case ErrorKind::kFailedPrecondition:
      return "failed precondition: ";
    case ErrorKind::kResourceExhausted:
      return "resource exhausted: ";
    case ErrorKind::kUnavailable:
      return "unavailable: ";
    case ErrorKind::kInternal:
      return "internal error: ";
    case ErrorKind::kNotSupported:
      return "not supported: ";
    case ErrorKind::kUnknown:
      return "unknown: ";
    case ErrorKind::kOs:
      return "os error: ";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray byte; it
  // shares the kUnknown prefix.
  return "unknown: ";
}

}  // namespace tarn
