#pragma once
// The texts the tray application shows: menu titles, information lines, notification
// and alert texts. "…" is U+2026 and "·" is U+00B7.

namespace plovex::menubar::text {

// Several texts below spell the name out again, among them kQuit, kUpToDate and kLogWindowTitle,
// so a new name has to be changed there as well.
inline constexpr char kProductName[] = "Plovex Print Agent";

// Menu items.
inline constexpr char kOpenPrintAgent[] = "Open Print Agent";
inline constexpr char kViewLogs[] = "View Logs";
inline constexpr char kExportDiagnostics[] = "Export Diagnostics\u2026";
inline constexpr char kCheckForUpdates[] = "Check for Updates";
inline constexpr char kLaunchAtLogin[] = "Launch at Login";
inline constexpr char kPrintAfterLogout[] = "Print After Logout";
inline constexpr char kRestartAgent[] = "Restart Agent";
inline constexpr char kQuit[] = "Quit Plovex Print Agent";

// First information line, besides the poll results.
inline constexpr char kStarting[] = "Starting\u2026";
inline constexpr char kRestarting[] = "Restarting\u2026";
// The line for StartStep::kExecutableMissing, where nothing is launched.
inline constexpr char kExecutableMissing[] = "Agent executable missing";
inline constexpr char kFailedToStart[] = "Agent failed to start";
inline constexpr char kPortHeldByOther[] = "Agent port in use by another user";
inline constexpr char kAgentUnavailable[] = "Agent unavailable";
inline constexpr char kRunning[] = "Running";
inline constexpr char kRunningVersion[] = "Running \u00b7 {}";

inline constexpr char kPairingChecking[] = "Pairing: Checking\u2026";
inline constexpr char kPairingUnavailable[] = "Pairing: Unavailable";
inline constexpr char kPairingCode[] = "Pairing code: {}{}";
inline constexpr char kPairingPairedSuffix[] = " \u00b7 {} paired";
inline constexpr char kPairingPaired[] = "Pairing: Paired";
inline constexpr char kPairingReady[] = "Pairing: Ready";

inline constexpr char kPrintersChecking[] = "Printers: Checking\u2026";
inline constexpr char kPrintersUnavailable[] = "Printers: Unavailable";
// Receives text, not a number, so "many" is possible and a numeric format such as {:d} would fail.
inline constexpr char kPrintersCount[] = "Printers: {}";
// Means that no count could be shown, which differs from a count of zero: that reads "Printers:
// 0".
inline constexpr char kPrintersOpenPage[] = "Printers: Open page to view";

inline constexpr char kQueueChecking[] = "Queue: Checking\u2026";
inline constexpr char kQueueUnavailable[] = "Queue: Unavailable";
inline constexpr char kQueueCounts[] = "Queue: {} queued \u00b7 {} failed";
// With the agent's count of jobs that ended without printing (health's "attention").
inline constexpr char kQueueQueued[] = "Queue: {} queued";
inline constexpr char kQueueOneNeedsAttention[] = " \u00b7 1 needs attention";
inline constexpr char kQueueNeedAttention[] = " \u00b7 {} need attention";
inline constexpr char kQueueOpenPage[] = "Queue: Open page to view";

// The tray icon's tooltip (after the product name).
inline constexpr char kReady[] = "Ready";
inline constexpr char kReadyOnePrinter[] = " \u00b7 {} printer";
inline constexpr char kReadyPrinters[] = " \u00b7 {} printers";
inline constexpr char kAgentNotRunning[] = "Agent not running";
inline constexpr char kPrinterNeed[] = "{}: {}";
inline constexpr char kOneJobNeedsAttention[] = "1 print job needs attention";
inline constexpr char kJobsNeedAttention[] = "{} print jobs need attention";

// Notifications.
inline constexpr char kUnavailableTitle[] = "Print Agent unavailable";
inline constexpr char kUnavailableMessage[] = "The local print service stopped responding.";
inline constexpr char kRunningAgainTitle[] = "Print Agent is running again";
inline constexpr char kRunningAgainMessage[] = "The local print service is answering again.";
inline constexpr char kPrinterAttentionTitle[] = "Printer needs attention";
inline constexpr char kJobFailedTitle[] = "Print job not printed";
inline constexpr char kJobFailedMessage[] =
    "Open the Print Agent page to review and retry the job.";
// The address comes last with no full stop, so that no punctuation is taken for part of it. The
// same holds for the folder in kLogsUnavailable.
inline constexpr char kNoTrayMessage[] =
    "This desktop shows no tray icons, so the Plovex Print Agent menu is not available. "
    "The print agent keeps running; its page is at {}";

// Software update.
inline constexpr char kUpdateAvailable[] = "Update Available \u00b7 {}";
inline constexpr char kDownloadingUpdate[] = "Downloading update\u2026";
inline constexpr char kSoftwareUpdate[] = "Software Update";
inline constexpr char kUpToDate[] = "Plovex Print Agent is up to date.";
inline constexpr char kCouldNotCheck[] = "Could not check for updates.";
// Supplies the colon and the full stop, so the kFailure phrases below start in lower case and end
// without one: "Could not check for updates: no network."
inline constexpr char kCouldNotCheckBecause[] = "Could not check for updates: {}.";
inline constexpr char kFailureNoNetwork[] = "no network";
inline constexpr char kFailureUnreachable[] = "the update server could not be reached";
inline constexpr char kFailureTimedOut[] = "the update server did not answer in time";
inline constexpr char kFailureCertificate[] = "the update server's certificate is not trusted";
// Needs formatting itself before it can go into kCouldNotCheckBecause.
inline constexpr char kFailureServerAnswered[] = "server answered {}";
inline constexpr char kFailureNotAList[] = "the answer was not an update list";
inline constexpr char kUpdateOfferTitle[] = "Plovex Print Agent {} is available";
// Promises the user that the checksum is verified before the installer opens; a change to that
// order would make this text untrue.
inline constexpr char kUpdateOfferMessage[] =
    "You have {}. The installer is downloaded and its checksum verified before it opens.";
inline constexpr char kDownloadAndInstall[] = "Download and Install";
inline constexpr char kLater[] = "Later";
inline constexpr char kDownloadFailed[] = "The update could not be downloaded.";
inline constexpr char kUpdateRefused[] =
    "The offered update was refused ({}). Use the download page instead.";
// Unlike kDownloadFailed, this is for a file that did arrive but was left unopened.
inline constexpr char kChecksumMismatch[] =
    "The downloaded file did not match its checksum, so it was not opened. Try again or use the "
    "download page.";
inline constexpr char kSaveFailed[] = "The update could not be saved to Downloads.";
inline constexpr char kInstallingUpdate[] = "Installing update\u2026";
inline constexpr char kUpdateInstalled[] =
    "Plovex Print Agent {} is installed. Quit and open it again to use the new version.";
inline constexpr char kAlreadyInstalling[] = "An update is being installed already.";
// The command stands last, after a blank line, so it can be copied whole; text added behind it
// would be copied along.
inline constexpr char kInstallNotAuthorised[] =
    "The update was not installed: the administrator's authentication was cancelled or "
    "refused. To install it, run this in a terminal:\n\n{}";
// The reason fills the first placeholder and the command the second; a swap would still format
// without an error.
inline constexpr char kInstallFailed[] =
    "The update could not be installed ({}). To install it, run this in a terminal:\n\n{}";
inline constexpr char kInstallerNotOpened[] =
    "The installer could not be opened. The package is in your Downloads folder.";

// Printing after logout.
inline constexpr char kAfterLogoutOfferTitle[] = "Printing stops when you log out";
inline constexpr char kAfterLogoutOfferMessage[] =
    "This Print Agent prints from the tenant queue or for devices on the network, but only "
    "while you are logged in. Choose \u201cPrint After Logout\u201d in its menu to keep "
    "printing.";
inline constexpr char kAfterLogoutQuestion[] = "Keep printing after you log out?";
inline constexpr char kAfterLogoutExplanation[] =
    "The Print Agent stops when you log out, and with it the printing from your tenant queue "
    "and for devices on the network. To keep printing, the agent runs as your user service, "
    "and your user\u2019s services keep running after logout (loginctl enable-linger), until "
    "the computer shuts down. This asks for the administrator\u2019s password.";
inline constexpr char kKeepPrinting[] = "Keep Printing After Logout";
inline constexpr char kAfterLogoutStopQuestion[] = "Stop printing after you log out?";
inline constexpr char kAfterLogoutStopExplanation[] =
    "The agent\u2019s user service is stopped and no longer starts by itself; this application "
    "then runs the agent while you are logged in. Your user\u2019s services still run after "
    "logout (sudo loginctl disable-linger \"$USER\" turns that off).";
inline constexpr char kStopPrinting[] = "Stop Printing After Logout";
inline constexpr char kCancel[] = "Cancel";
inline constexpr char kAfterLogoutOnTitle[] = "Printing continues after logout";
inline constexpr char kAfterLogoutOnMessage[] =
    "The Print Agent now runs as your user service and keeps printing while nobody is logged "
    "in.";
inline constexpr char kAfterLogoutNotAuthorised[] =
    "Printing after logout is not set up: the administrator\u2019s authentication was "
    "cancelled or refused. To set it up, run this in a terminal:\n\n{}";
inline constexpr char kAfterLogoutFailed[] =
    "Printing after logout is not set up ({}). To set it up, run this in a terminal:\n\n{}";
inline constexpr char kAfterLogoutStopFailed[] =
    "The agent\u2019s user service was not stopped ({}).";

// Alerts.
inline constexpr char kExportTitle[] = "Export Diagnostics";
inline constexpr char kExportUnavailable[] = "The Print Agent is unavailable.";

// The log window (View Logs without a file manager).
inline constexpr char kLogWindowTitle[] = "Plovex Print Agent Log";
inline constexpr char kLogsUnavailable[] =
    "The Print Agent is unavailable, so its log cannot be shown. The log files are in {}";

}  // namespace plovex::menubar::text
