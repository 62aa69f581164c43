// Replacing a file so that a crash at any moment leaves the old file or the
// new one under its name, never neither and never a part of one.
//
// The new content is written beside the target under a temporary name
// ("<target>.{GUID}.tmp") and flushed; one rename with write-through then
// puts it in place. A target that cannot be replaced because it is in use (a
// running program, a loaded library) is first renamed aside to
// "<target>.{GUID}.old", where it keeps running, and the new file renamed
// into the freed name. A crash between those two renames leaves the target
// missing and the aside copy whole: RecoverAsideFiles puts it back at the
// next start. An aside copy whose target exists is a leftover and is removed.
#pragma once

#include <windows.h>
#include <string>

// Suffixes of the files beside a target.
constexpr wchar_t STAGED_FILE_SUFFIX[] = L".tmp";
constexpr wchar_t ASIDE_FILE_SUFFIX[] = L".old";

// Writes the staged file's data to the disk and renames it onto lpwTarget
// (attributes of an old target reset to normal first). A target in use is
// moved aside as described above; if the new file then cannot take its
// place, the old one is renamed back, and when even that fails the aside copy
// stays for RecoverAsideFiles and the failure is logged. On success the
// staged name no longer exists; on failure the target is the old file (or,
// after a failed rename-back, missing with its aside copy whole).
HRESULT CommitStagedFile(LPCWSTR lpwStaged, LPCWSTR lpwTarget);

// Copies lpwSource beside lpwTarget under a temporary name (creating the
// target's folders) and commits it. Whatever fails, the target is the old
// file or the new one, and no temporary stays.
HRESULT PlaceFileCopy(LPCWSTR lpwSource, LPCWSTR lpwTarget);

// Finishes what a crash interrupted for one target: an aside copy
// "<target>.{GUID}.old" is renamed back when the target is missing (the
// newest one when there are several), and deleted when the target exists
// (one that is still in use stays). Returns 0 or the first failing rename.
HRESULT RecoverAsideFiles(LPCWSTR lpwTarget);

// RecoverAsideFiles for every aside copy in lpwFolder and its subfolders (at
// most four levels down and 20000 names). Run at start-up on the program's
// directory.
HRESULT RecoverAsideFilesBelow(LPCWSTR lpwFolder);

// Whether lpwName is lpwBase + "." + a GUID in braces + lpwSuffix (case of the
// base and suffix ignored), the names that MakeUniqueSiblingPath makes.
// The folder part and the name part of a path (either slash separates).
std::wstring FolderOf(const std::wstring& path);
std::wstring FileNameOf(const std::wstring& path);

bool IsUniqueSiblingName(const std::wstring& name, const std::wstring& base, LPCWSTR lpwSuffix);

// The points between the steps of CommitStagedFile, for tests that stop a
// replacement there. The hook is called at each point; it is null in the
// program.
enum class ReplaceStep {
    StagedFlushed,  // the new file is complete beside the target
    TargetAside,    // the target in use has been renamed aside
    NewInPlace,     // the new file has its name; the aside copy is still there
    Committed,      // done; the aside copy deleted where it could be
};
typedef void (*PFN_REPLACE_STEP_HOOK)(ReplaceStep step);
void SetReplaceStepHook(PFN_REPLACE_STEP_HOOK pfnHook);
