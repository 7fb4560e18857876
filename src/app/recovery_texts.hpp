#pragma once

// The words of the recovery explanations that depend on the operating system:
// what may hold a file there, and what stops a program from writing to its
// own folder. Each platform has its table; the build picks one.

#include <string_view>

namespace zv::app {

struct RecoveryPlatformTexts {
    // "Vodeviv could not find its data folder (...).\n\n" + this + ", then start Vodeviv again."
    std::string_view folder_unknown_advice;
    // After the folder and the error: this + ", then start Vodeviv again."
    std::string_view folder_not_created_advice;
    // After "... because another program is using it.\n\n" when it cannot be named.
    std::string_view unnamed_holder_advice;
    // The whole explanation of a database the program may not write to.
    std::string_view access_denied;
    // The whole explanation of any other failure to open the database.
    std::string_view other_failure;
};

inline constexpr RecoveryPlatformTexts kWindowsRecoveryTexts{
    "Check your Windows user permissions",
    "Check that your Windows account can write there",
    "Backup, sync or antivirus software can hold the file for a while. Wait a moment or close it, then start "
    "Vodeviv again.",
    "Vodeviv could not open its database because Windows did not let it write there.\n\n"
    "Two things to check:\n"
    "- If your antivirus has ransomware or folder protection, allow Zarnel Vodeviv in it.\n"
    "- Start Vodeviv normally, not as Administrator. Running it elevated even once can leave files your usual "
    "account can no longer write.",
    "Vodeviv could not open its database.\n\n"
    "Two things to check:\n"
    "- Antivirus or backup software may be holding the file. Allow Zarnel in it and start Vodeviv again.\n"
    "- Start Vodeviv normally, not as Administrator. Running it elevated even once can leave files your usual "
    "account can no longer write.",
};

inline constexpr RecoveryPlatformTexts kLinuxRecoveryTexts{
    "Check that your home folder is set and that your account can use it",
    "Check that your account owns that folder and may write there",
    "Another copy of Vodeviv, a backup or sync tool or a database browser can hold the file for a while. Wait a "
    "moment or close it, then start Vodeviv again.",
    "Vodeviv could not open its database because it is not allowed to write there.\n\n"
    "Two things to check:\n"
    "- The database file and its folder must belong to your account and be writable by it. Vodeviv does not change "
    "the permissions of a file made read-only.\n"
    "- Start Vodeviv as your usual user, not with sudo or as root. Running it as root even once can leave files your "
    "usual account can no longer write.",
    "Vodeviv could not open its database.\n\n"
    "Two things to check:\n"
    "- Another program may be holding the file, such as a backup or sync tool or a database browser. Close it and "
    "start Vodeviv again.\n"
    "- The database file and its folder must belong to your account and be writable by it. Start Vodeviv as your "
    "usual user, not with sudo or as root.",
};

#if defined(_WIN32)
inline constexpr const RecoveryPlatformTexts& kRecoveryTexts = kWindowsRecoveryTexts;
#else
inline constexpr const RecoveryPlatformTexts& kRecoveryTexts = kLinuxRecoveryTexts;
#endif

}  // namespace zv::app
