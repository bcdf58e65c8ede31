#include "ingest/verify/verification.hpp"

namespace tarvo_ingest::verify {

std::string_view status_word(VerificationStatus status) {
  switch (status) {
    case VerificationStatus::Passed:
      return "passed";
    case VerificationStatus::Failed:
      return "failed";
    case VerificationStatus::Error:
      return "error";
    case VerificationStatus::Skipped:
      return "skipped";
  }
  return "error";
}

}  // namespace tarvo_ingest::verify
