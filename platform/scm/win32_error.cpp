#include "platform/scm/win32_error.hpp"

namespace tarnwick::platform::scm {

std::string win32_error_text(std::uint32_t code) {
  switch (code) {
    case kNoError: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceNeverStarted: return "No attempts to start the service have been made since the last boot.";
    case kErrorInvalidCommandLine:
      return "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help.";
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

}  // namespace tarnwick::platform::scm
