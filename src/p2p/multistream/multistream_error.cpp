/*
 * Turns a MultistreamError into a log message. The kind chooses the wording, and the detail is
 * appended as given.
 */
#include "p2p/multistream/multistream_error.h"

namespace p2p::multistream {

std::string to_string(const MultistreamError& error) {
  switch (error.kind) {
    case MultistreamErrorKind::Io:
      return "stream failed during protocol negotiation: " + error.detail;
    case MultistreamErrorKind::Malformed:
      return "malformed protocol negotiation message: " + error.detail;
    case MultistreamErrorKind::BadHeader:
      return "peer does not speak /multistream/1.0.0, it sent " + error.detail;
    case MultistreamErrorKind::UnexpectedResponse:
      return "unexpected protocol negotiation response " + error.detail;
    case MultistreamErrorKind::NotSupported:
      return "no proposed protocol is supported: " + error.detail;
    case MultistreamErrorKind::TooManyProposals:
      // This kind carries no detail, so any detail set is not shown.
      return "peer proposed too many protocols";
    case MultistreamErrorKind::InvalidProtocol:
      return "invalid protocol id " + error.detail;
  }
  // Reached only for a value outside the named kinds, such as one cast from an integer.
  return "protocol negotiation failed";
}

}  // namespace p2p::multistream
