#include "platform/scm/win32_error.hpp"

namespace tarnwick::platform::scm {

std::string win32_error_text(std::uint32_t code) {
  switch (code) {
    case win32::kNoError: return "The operation completed successfully.";
    case win32::kErrorFileNotFound: return "The system cannot find the file specified.";
    case win32::kErrorAccessDenied: return "Access is denied.";
    case win32::kErrorInvalidParameter: return "The parameter is incorrect.";
    case win32::kErrorCallNotImplemented: return "This function is not supported on this system.";
    case win32::kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case win32::kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case win32::kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case win32::kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case win32::kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled "
             "devices "
             "associated with it.";
    case win32::kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case win32::kErrorServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case win32::kErrorServiceNotActive: return "The service has not been started.";
    case win32::kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case win32::kErrorProcessAborted: return "The process terminated unexpectedly.";
    case win32::kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case win32::kErrorServiceExists: return "The specified service already exists.";
    case win32::kErrorServiceNeverStarted:
      return "No attempts to start the service have been made since the last boot.";
    case win32::kErrorInvalidCommandLine:
      return "Invalid command line argument. Consult the Windows Installer SDK for detailed command line "
             "help.";
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

}  // namespace tarnwick::platform::scm
