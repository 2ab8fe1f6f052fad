/*
 * Walks full paths one folder at a time from the volume root, opening each component relative to
 * the handle of the folder above it, by the name its listing showed and as itself, so a link on
 * the path is refused instead of followed. CSafeFolder keeps that chain: the handles above in
 * m_above, the current one in m_h, and the path both as asked (m_sPath) and as listed
 * (m_sListedPath). The held folders share only read and write, so others cannot rename or remove
 * them while the chain is open. Entries are found in the current folder's listing, kept in
 * m_listing until m_bListed is cleared, and reopened and compared by type and file id before they
 * are read, renamed, re-attributed or removed. When ntdll's calls cannot be found, Walk sets
 * m_bPathOnly and the methods use the plain ANSI path calls instead.
 */
#include "Strings/TsSafeFs.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Strings/TsAnsiPath.h"
#include "Strings/TsLog.h"

namespace {

// ntdll's file calls, present on every NT system and looked up at run time so that the
// program still loads where they are missing.
using NtCreateFileFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                   ULONG, ULONG, ULONG, void*, ULONG);
using NtQueryDirectoryFileFn = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG, ULONG,
                                            BOOLEAN, UNICODE_STRING*, BOOLEAN);
using NtFileInformationFn = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// The ntdll entry points. bComplete is true only when all five were found, and it alone selects
// the handle-based branches (TsSafeFsUsesHandles).
struct NtFileApi {
    NtCreateFileFn pfnCreate = nullptr;
    NtQueryDirectoryFileFn pfnQueryDirectory = nullptr;
    NtFileInformationFn pfnQueryInformation = nullptr;
    NtFileInformationFn pfnSetInformation = nullptr;
    RtlNtStatusToDosErrorFn pfnToError = nullptr;
    bool bComplete = false;
};

// GetProcAddress's result goes through void* to become the wanted function type. It is null when
// the module does not export the name.
template <class F> F Lookup(HMODULE h, const char* pszName)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(h, pszName)));
}

// Resolved once, on the first call, into a function-local static. ntdll is taken with
// GetModuleHandleA and not loaded, since it is mapped into every process. If it is not found,
// every pointer stays null and bComplete stays false.
const NtFileApi& Nt()
{
    static const NtFileApi s_api = [] {
        NtFileApi api;
        HMODULE h = ::GetModuleHandleA("ntdll.dll");
        if (!h)
            return api;
        api.pfnCreate = Lookup<NtCreateFileFn>(h, "NtCreateFile");
        api.pfnQueryDirectory = Lookup<NtQueryDirectoryFileFn>(h, "NtQueryDirectoryFile");
        api.pfnQueryInformation = Lookup<NtFileInformationFn>(h, "NtQueryInformationFile");
        api.pfnSetInformation = Lookup<NtFileInformationFn>(h, "NtSetInformationFile");
        api.pfnToError = Lookup<RtlNtStatusToDosErrorFn>(h, "RtlNtStatusToDosError");
        api.bComplete = api.pfnCreate && api.pfnQueryDirectory && api.pfnQueryInformation && api.pfnSetInformation &&
                        api.pfnToError;
        return api;
    }();
    return s_api;
}

// NtCreateFile dispositions and create options by their NT values. CreateRelative adds
// kOpenReparsePoint and kSynchronousIo to every open.
constexpr ULONG kFileOpen = 1;     // create dispositions
constexpr ULONG kFileCreate = 2;
constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kSynchronousIo = 0x00000020;
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kBackupIntent = 0x00004000;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Information classes for NtQueryDirectoryFile, NtQueryInformationFile and NtSetInformationFile.
constexpr ULONG kFileBothDirectoryInformation = 3;
constexpr ULONG kFileBasicInformation = 4;
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileIdBothDirectoryInformation = 37;

// NTSTATUS values as LONG. Warnings and errors both have the top bit set, so they are negative and
// fail a "status < 0" test. kStatusNoMoreFiles is a warning.
constexpr LONG kStatusNoMoreFiles = static_cast<LONG>(0x80000006);
constexpr LONG kStatusNoSuchFile = static_cast<LONG>(0xC000000F);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kStatusSharingViolation = static_cast<LONG>(0xC0000043);
constexpr LONG kStatusObjectNameCollision = static_cast<LONG>(0xC0000035);

constexpr DWORD kErrorNotTheListedEntry = kTsErrorNotTheListedEntry;
// A held folder may be read and written in by others, never renamed or removed.
constexpr ULONG kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Enough to list a folder and read its attributes. Neither write nor delete rights are included
// unless a caller adds them.
constexpr ACCESS_MASK kHeldFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// The id variant puts FileId after ShortName, so FileName sits at a different offset in each entry
// type. FileName[1] only marks where a name of FileNameLength bytes begins, and that name has no
// terminator.
struct DirEntryHead {   // FILE_BOTH_DIR_INFORMATION up to its short name
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER Times[4];
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
};
struct BothDirEntry {
    DirEntryHead head;
    WCHAR FileName[1];
};
struct IdBothDirEntry {
    DirEntryHead head;
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
// Mirrors FILE_BASIC_INFORMATION: four times, then the attributes. Zeroed times in a set call
// leave the file's times as they are.
struct BasicInformation {
    LARGE_INTEGER Times[4];
    ULONG FileAttributes;
};

// Maps an NTSTATUS to a Win32 error. STATUS_NO_SUCH_FILE is pinned to ERROR_FILE_NOT_FOUND here,
// and callers such as Walk and CreateChildFolder branch on that code. It calls pfnToError, so it
// is only reached on the handle branches.
DWORD ErrorOf(LONG status)
{
    if (status == kStatusNoSuchFile)
        return ERROR_FILE_NOT_FOUND;
    return Nt().pfnToError(status);
}

// Case-folds a copy for the case-insensitive name compares. An empty string is returned untouched,
// so &ws[0] is never taken on it.
std::wstring Upper(std::wstring ws)
{
    if (!ws.empty())
        ::CharUpperBuffW(&ws[0], static_cast<DWORD>(ws.size()));
    return ws;
}

// NtCreateFile relative to a folder's handle, by the exact name, as itself: a link is opened as
// the link (Windows; see IsTheListedEntry for Wine).
LONG CreateRelative(HANDLE hFolder, const std::wstring& wsName, ACCESS_MASK access, ULONG dwShare, ULONG dwDisposition,
                    ULONG dwOptions, PSECURITY_DESCRIPTOR pSD, HANDLE& h, DWORD dwAttributes = FILE_ATTRIBUTE_NORMAL)
{
    // h starts out invalid and is set only on success, so a failed open never leaves a stale value
    // in it.
    h = INVALID_HANDLE_VALUE;
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(wsName.c_str());
    // UNICODE_STRING lengths count bytes, not characters, and exclude a terminator; for example,
    // "ab" gives 4.
    name.Length = name.MaximumLength = static_cast<USHORT>(wsName.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES oa = {};
    oa.Length = sizeof(oa);
    // With RootDirectory set, the name is looked up inside that folder. An empty name opens the
    // folder itself, and List relies on this.
    oa.RootDirectory = hFolder;
    oa.ObjectName = &name;
    oa.Attributes = OBJ_CASE_INSENSITIVE;
    oa.SecurityDescriptor = pSD;
    IO_STATUS_BLOCK io = {};
    HANDLE hOpened = nullptr;
    // SYNCHRONIZE is added because synchronous I/O needs it on the handle. kOpenReparsePoint on
    // every open means a link in the last component is opened as the link.
    LONG status = Nt().pfnCreate(&hOpened, access | SYNCHRONIZE, &oa, &io, nullptr, dwAttributes, dwShare,
                                 dwDisposition, dwOptions | kOpenReparsePoint | kSynchronousIo, nullptr, 0);
    if (status >= 0)
        h = hOpened;
    return status;
}

// Opens only what exists (FILE_OPEN), with backup intent. Sharing defaults to all, so a plain open
// does not block other users of the entry.
LONG OpenRelative(HANDLE hFolder, const std::wstring& wsName, ACCESS_MASK access, ULONG dwOptions, HANDLE& h,
                  ULONG dwShare = kShareAll)
{
    return CreateRelative(hFolder, wsName, access, dwShare, kFileOpen, dwOptions | kBackupIntent, nullptr, h);
}

// What an opened handle is: its attributes and its id.
bool QueryOpened(HANDLE h, DWORD& dwAttributes, LONGLONG& nId, DWORD& dwError)
{
    // Failure to read the basic information fails the call. Failure to read the id does not: nId
    // is then 0, meaning unknown.
    IO_STATUS_BLOCK io = {};
    BasicInformation basic = {};
    LONG status = Nt().pfnQueryInformation(h, &io, &basic, sizeof(basic), kFileBasicInformation);
    if (status < 0) {
        dwError = ErrorOf(status);
        return false;
    }
    dwAttributes = basic.FileAttributes;
    LARGE_INTEGER id = {};
    nId = Nt().pfnQueryInformation(h, &io, &id, sizeof(id), kFileInternalInformation) >= 0 ? id.QuadPart : 0;
    return true;
}

// Whether an entry opened by name is the one the listing showed. The open never follows a
// link on Windows; Wine follows symbolic links whatever it is asked, so a link in the
// listing whose handle shows no link is the link's target, and must not be touched.
bool IsTheListedEntry(HANDLE h, const CSafeItem& item, DWORD& dwError)
{
    DWORD dwAttributes = 0;
    LONGLONG nId = 0;
    if (!QueryOpened(h, dwAttributes, nId, dwError))
        return false;
    bool bLink = (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    bool bFolder = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Link state must agree. Folder state is compared only for non-links, and ids only when both
    // are known. For example, if the listing showed id 42 and the handle reports 43 (the entry was
    // replaced after listing), the result is false with kErrorNotTheListedEntry.
    bool bSame = bLink == item.IsLink() && (bLink || bFolder == item.IsFolder()) &&
                 (item.nId == 0 || nId == 0 || item.nId == nId);
    if (!bSame)
        dwError = kErrorNotTheListedEntry;
    return bSame;
}

// Opens a listed folder relative to its parent, held: others may read and write in it but
// neither rename nor remove it. With bDelete the handle may also delete the folder itself
// (when this process may, and nobody else holds it so).
bool OpenListedFolder(HANDLE hParent, const CSafeItem& item, bool bDelete, HANDLE& h, DWORD& dwError,
                      ACCESS_MASK extra = 0)
{
    // Starting from kStatusAccessDenied makes the open without DELETE run when bDelete is false.
    LONG status = kStatusAccessDenied;
    if (bDelete)
        status = OpenRelative(hParent, item.wsName, kHeldFolderAccess | extra | DELETE, kDirectoryFile, h, kShareHeld);
    // If DELETE is refused, whether by rights or because another opener did not share delete, the
    // folder is opened without it. The chain can still be walked, but RemoveSelf on it will then
    // fail.
    if (status == kStatusAccessDenied || status == kStatusSharingViolation)   // still worth holding and walking
        status = OpenRelative(hParent, item.wsName, kHeldFolderAccess | extra, kDirectoryFile, h, kShareHeld);
    if (status < 0) {
        dwError = ErrorOf(status);
        return false;
    }
    // The identity check runs on the opened handle. On a mismatch the handle is closed and h is
    // set back to invalid.
    if (!IsTheListedEntry(h, item, dwError)) {
        ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

// Makes the folder wsName in hParent, never opening anything that was there: FILE_CREATE
// fails when a name (a link included) is taken.
LONG CreateFolderRelative(HANDLE hParent, const std::wstring& wsName, PSECURITY_DESCRIPTOR pSD, ACCESS_MASK access,
                          HANDLE& h)
{
    // The new folder is held with kShareHeld, like the folders that were walked, and gets pSD as
    // its security.
    return CreateRelative(hParent, wsName, access, kShareHeld, kFileCreate, kDirectoryFile | kBackupIntent, pSD, h);
}

bool SetInformation(HANDLE h, void* pInformation, ULONG nSize, ULONG nClass, DWORD& dwError)
{
    IO_STATUS_BLOCK io = {};
    LONG status = Nt().pfnSetInformation(h, &io, pInformation, nSize, nClass);
    if (status < 0) {
        dwError = ErrorOf(status);
        return false;
    }
    return true;
}

// FILE_DISPOSITION_INFORMATION with TRUE: the entry goes when its last handle closes. h must carry
// DELETE, and for a folder the call fails if the folder is not empty.
bool MarkForDeletion(HANDLE h, DWORD& dwError)
{
    BOOLEAN bDelete = TRUE;
    return SetInformation(h, &bDelete, sizeof(bDelete), kFileDispositionInformation, dwError);
}

// Lists through the handle. The id listing is asked for first; systems before it give
// the listing without ids.
bool ListHandle(HANDLE h, UNICODE_STRING* pMask, bool bSingle, std::vector<CSafeItem>& items, DWORD& dwError)
{
    // Static: once the id class has been refused, every later listing in the process uses the
    // plain class and does not ask for the id class again.
    static ULONG s_class = kFileIdBothDirectoryInformation;
    // 8192 LONGLONGs are 65536 bytes with 8-byte alignment, which the entries' LARGE_INTEGER
    // fields need.
    std::vector<LONGLONG> buffer(8192);   // 64 KB, aligned for the entries
    bool bFirst = true;
    for (;;) {
        IO_STATUS_BLOCK io = {};
        // RestartScan is TRUE on the first call, so the listing starts at the beginning even on a
        // handle that was listed before.
        LONG status = Nt().pfnQueryDirectory(h, nullptr, nullptr, nullptr, &io, buffer.data(),
                                             static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)), s_class,
                                             bSingle ? TRUE : FALSE, pMask, bFirst ? TRUE : FALSE);
        // The fallback is tried only on the first call. The continue repeats that call with bFirst
        // still true and the plain class.
        if (bFirst && s_class == kFileIdBothDirectoryInformation &&
            (status == kStatusInvalidInfoClass || status == kStatusInvalidParameter ||
             status == kStatusNotImplemented)) {
            s_class = kFileBothDirectoryInformation;
            continue;
        }
        bFirst = false;
        // This must be tested before "status < 0", because this warning is negative too. It ends a
        // complete listing with success.
        if (status == kStatusNoMoreFiles)
            return true;
        if (status < 0) {
            dwError = ErrorOf(status);
            return false;
        }
        const BYTE* p = reinterpret_cast<const BYTE*>(buffer.data());
        // Entries in the buffer are chained by NextEntryOffset, and 0 marks the last one in this
        // batch.
        for (;;) {
            const DirEntryHead* pHead = reinterpret_cast<const DirEntryHead*>(p);
            const WCHAR* pName;
            LONGLONG nId = 0;
            if (s_class == kFileIdBothDirectoryInformation) {
                const IdBothDirEntry* pEntry = reinterpret_cast<const IdBothDirEntry*>(p);
                pName = pEntry->FileName;
                nId = pEntry->FileId.QuadPart;
            } else {
                pName = reinterpret_cast<const BothDirEntry*>(p)->FileName;
            }
            // FileNameLength counts bytes: a length of 10 is 5 characters. The name is copied by
            // count because it has no terminator.
            size_t nChars = pHead->FileNameLength / sizeof(WCHAR);
            // The "." and ".." entries are dropped, so callers see only real entries.
            bool bDots = (nChars == 1 && pName[0] == L'.') || (nChars == 2 && pName[0] == L'.' && pName[1] == L'.');
            if (!bDots) {
                CSafeItem item;
                item.wsName.assign(pName, nChars);
                item.sName = TsBytesOf(pName, nChars);
                // ShortNameLength is in bytes and is 0 when there is no 8.3 alias. The
                // 12-character bound is the size of the ShortName field.
                size_t nShort = static_cast<size_t>(pHead->ShortNameLength) / sizeof(WCHAR);
                if (nShort > 0 && nShort <= 12)
                    item.wsShortName.assign(pHead->ShortName, nShort);
                item.dwAttributes = pHead->FileAttributes;
                item.nId = nId;
                items.push_back(item);
            }
            if (!pHead->NextEntryOffset)
                break;
            p += pHead->NextEntryOffset;
        }
        // With bSingle, one batch is returned, however many entries it held.
        if (bSingle)
            return true;
    }
}

// The volume part of a full path ("X:\" or "\\server\share\") and its components, split by
// characters: in a double-byte code page a trail byte may be 0x5C and is no separator.
// Doubled separators name no component. False for a path that is no full one, or that
// holds "." or ".." or a wildcard as a component.
bool SplitFullPath(const std::string& sPath, std::string& sVolume, std::vector<std::string>& parts)
{
    sVolume.clear();
    parts.clear();
    const char* p = sPath.c_str();
    // The drive form needs "X:\". A drive-relative path such as "C:foo" fails here.
    // Short-circuiting stops the check at the first mismatch, so an empty string only has its
    // first byte read.
    if (IsCharAlphaA(p[0]) && p[1] == ':' && p[2] == '\\') {
        sVolume.assign(p, 3);
        p += 3;
    } else if (p[0] == '\\' && p[1] == '\\') {
        // \\server\share\: two components that belong to the volume.
        const char* q = p + 2;
        int nFound = 0;
        // For "\\srv\share\a\b", the volume becomes "\\srv\share\" and the parts are "a" and "b".
        // For "\\srv" only one component is found, so the call returns false.
        while (*q && nFound < 2) {
            const char* pStart = q;
            while (*q && *q != '\\')
                q = ::CharNextA(q);
            // An empty server or share (for example "\\\srv") and a "." or ".." there are
            // rejected.
            if (q == pStart || (std::string(pStart, q) == "." || std::string(pStart, q) == ".."))
                return false;
            ++nFound;
            if (*q == '\\')
                q = ::CharNextA(q);
        }
        if (nFound < 2)
            return false;
        sVolume.assign(p, q);
        // A volume such as "\\srv\share" without a trailing separator gets one, so Joined can
        // append parts directly.
        if (!EndsWithBackslash(sVolume.c_str()))
            sVolume += '\\';
        p = q;
    } else {
        return false;
    }
    while (*p) {
        const char* pStart = p;
        while (*p && *p != '\\')
            p = ::CharNextA(p);
        std::string sPart(pStart, p);
        if (*p == '\\')
            p = ::CharNextA(p);
        if (sPart.empty())
            continue;
        // For example, "C:\a\.\b" or "C:\a\*.txt" returns false. Names are later matched and
        // opened literally, so a wildcard or dot component must not reach them.
        if (sPart == "." || sPart == ".." || sPart.find_first_of("*?<>\"/:|") != std::string::npos)
            return false;
        parts.push_back(sPart);
    }
    return true;
}

// The volume plus the first nCount parts. For example, "C:\" with {"a","b"} and nCount 1 gives
// "C:\a", and nCount 0 gives the volume alone.
std::string Joined(const std::string& sVolume, const std::vector<std::string>& parts, size_t nCount)
{
    std::string s = sVolume;
    for (size_t i = 0; i < nCount; ++i)
        s += (i ? "\\" : "") + parts[i];
    return s;
}

HANDLE OpenVolumeRoot(const std::string& sVolume, DWORD& dwError)
{
    // A folder can only be opened through CreateFileA with FILE_FLAG_BACKUP_SEMANTICS. The root
    // itself is opened with every share mode.
    HANDLE h = ::CreateFileA(sVolume.c_str(), kHeldFolderAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        dwError = ::GetLastError();
    return h;
}

// The long form of a path, when the system gives one.
std::string LongForm(const char* pszPath)
{
    using GetLongPathFn = DWORD(WINAPI*)(LPCSTR, LPSTR, DWORD);
    // GetLongPathNameA is looked up rather than imported, so a system without it just keeps the
    // path as given.
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    auto pfnLong = hKernel ? reinterpret_cast<GetLongPathFn>(
                                 reinterpret_cast<void*>(::GetProcAddress(hKernel, "GetLongPathNameA")))
                           : nullptr;
    char szLong[MAX_PATH] = "";
    if (pfnLong) {
        DWORD n = pfnLong(pszPath, szLong, MAX_PATH);
        // A result of 0 (failure, for example a path that does not exist) or of MAX_PATH or more
        // (the buffer is too small) falls back to the input.
        if (n > 0 && n < MAX_PATH)
            return szLong;
    }
    return pszPath;
}

std::string WithoutTrailingBackslashes(std::string s)
{
    // At least 3 characters are kept, so "C:\" stays a root while "C:\a\\" becomes "C:\a".
    // "\\srv\share\" becomes "\\srv\share".
    while (s.size() > 3 && EndsWithBackslash(s.c_str()))
        s.pop_back();
    return s;
}

}  // namespace

bool CSafeItem::IsNamed(const std::string& sWanted) const
{
    // An empty wsName means the item came from a path-only listing, so only the ANSI long name can
    // be compared.
    if (wsName.empty())   // listed by the plain calls
        return ::lstrcmpiA(sName.c_str(), sWanted.c_str()) == 0;
    std::wstring wsWanted = Upper(TsWideOf(sWanted));
    // Both the long name and the short alias are accepted, so asking for "PROGRA~1" can match
    // "Program Files" when the listing gave that alias.
    return Upper(wsName) == wsWanted || (!wsShortName.empty() && Upper(wsShortName) == wsWanted);
}

bool TsIsAnsiLeadByte(unsigned char ch)
{
    // Uses the system's ANSI code page.
    return ::IsDBCSLeadByte(ch) != FALSE;
}

bool TsSafeFsUsesHandles()
{
    return Nt().bComplete;
}

CSafeFolder::CSafeFolder(CSafeFolder&& o) noexcept
{
    *this = std::move(o);
}

CSafeFolder& CSafeFolder::operator=(CSafeFolder&& o) noexcept
{
    // Close releases this object's own chain first. o.Close afterwards only resets o's flags and
    // strings, because its handle has already been taken and set to invalid.
    if (this != &o) {
        Close();
        m_h = o.m_h;
        o.m_h = INVALID_HANDLE_VALUE;
        m_above = std::move(o.m_above);
        m_sPath = std::move(o.m_sPath);
        m_sListedPath = std::move(o.m_sListedPath);
        m_sVolume = std::move(o.m_sVolume);
        m_bPathOnly = o.m_bPathOnly;
        m_bListed = o.m_bListed;
        m_listing = std::move(o.m_listing);
        o.Close();
    }
    return *this;
}

// Afterwards no handle is held and m_bPathOnly is false, so List and RemoveSelf report
// ERROR_INVALID_HANDLE until the next walk.
void CSafeFolder::Close()
{
    if (m_h != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
    m_above.clear();
    m_sPath.clear();
    m_sListedPath.clear();
    m_sVolume.clear();
    m_bPathOnly = false;
    m_bListed = false;
    m_listing.clear();
}

std::string CSafeFolder::Name() const
{
    // The last component of the listed path after the volume; for example, "C:\Data\Sub" gives
    // "Sub". A chain that ends at the root gives "". The text is stepped with CharNextA so trail
    // bytes are never taken as separators.
    size_t n = m_sListedPath.size();
    if (n <= m_sVolume.size())
        return std::string();
    const char* p = m_sListedPath.c_str() + m_sVolume.size();
    const char* pName = p;
    for (; *p; p = ::CharNextA(p))
        if (*p == '\\')
            pName = p + 1;
    return pName;
}

bool CSafeFolder::OpenPath(const char* pszPath, DWORD& dwError, CSafeItem* pItem, CSafeFolder* pParent,
                           std::string* psFailedAt)
{
    bool bCreated = false;
    // bDeleteLast is true: the last folder is asked for with DELETE so that RemoveSelf can remove
    // it. OpenListedFolder still falls back to an open without DELETE.
    return Walk(pszPath, false, nullptr, 0, true, bCreated, dwError, pItem, pParent, psFailedAt);
}

bool CSafeFolder::OpenPathToFill(const char* pszPath, DWORD& dwError, std::string* psFailedAt)
{
    bool bCreated = false;
    // The last folder is held without asking for DELETE, and pItem and pParent are not filled.
    return Walk(pszPath, false, nullptr, 0, false, bCreated, dwError, nullptr, nullptr, psFailedAt);
}

bool CSafeFolder::CreatePath(const char* pszPath, PSECURITY_DESCRIPTOR pSD, ACCESS_MASK extraAccess,
                             bool& bCreatedLast, DWORD& dwError, std::string* psFailedAt)
{
    // Missing folders are made with pSD. extraAccess applies only to the last folder, which is
    // also asked for with DELETE.
    return Walk(pszPath, true, pSD, extraAccess, true, bCreatedLast, dwError, nullptr, nullptr, psFailedAt);
}

bool CSafeFolder::CreatePathToFill(const char* pszPath, PSECURITY_DESCRIPTOR pSD, ACCESS_MASK extraAccess,
                                   bool& bCreatedLast, DWORD& dwError, std::string* psFailedAt,
                                   std::vector<std::string>* pCreated)
{
    // Like CreatePath, but without DELETE on the last folder. pCreated collects the folders that
    // were actually made, outermost first.
    return Walk(pszPath, true, pSD, extraAccess, false, bCreatedLast, dwError, nullptr, nullptr, psFailedAt, pCreated);
}

bool CSafeFolder::Walk(const char* pszPath, bool bCreate, PSECURITY_DESCRIPTOR pSD, ACCESS_MASK extraAccess,
                       bool bDeleteLast, bool& bCreatedLast, DWORD& dwError, CSafeItem* pItem, CSafeFolder* pParent,
                       std::string* psFailedAt, std::vector<std::string>* pCreated)
{
    bCreatedLast = false;
    if (pCreated)
        pCreated->clear();
    // Any chain this object held is released first. Fail closes again, so a failed walk always
    // leaves the object closed.
    Close();
    std::string sFailedAt;
    auto Fail = [&](DWORD dwCode, const std::string& sAt) {
        dwError = dwCode;
        if (psFailedAt)
            *psFailedAt = sAt;
        Close();
        return false;
    };
    // A null path becomes "", which SplitFullPath rejects, giving ERROR_BAD_PATHNAME.
    const std::string sPath = pszPath ? pszPath : "";
    std::string sVolume;
    std::vector<std::string> parts;
    if (!SplitFullPath(sPath, sVolume, parts))
        return Fail(ERROR_BAD_PATHNAME, sPath);

    if (!TsSafeFsUsesHandles()) {
        // No links on these systems: the path is taken as it is, one component at a time.
        std::string sListed = sVolume;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string sAt = Joined(sVolume, parts, i + 1);
            DWORD dwAttributes = ::GetFileAttributesA(sAt.c_str());
            // A creation is attempted only when the attributes cannot be read. If CreateDirectoryA
            // fails, the error branch below reports the error that CreateDirectoryA left.
            if (dwAttributes == INVALID_FILE_ATTRIBUTES && bCreate && ::CreateDirectoryA(sAt.c_str(), nullptr)) {
                bCreatedLast = i + 1 == parts.size();
                if (pCreated)
                    pCreated->push_back(sAt);
                continue;
            }
            if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
                DWORD dwCode = ::GetLastError();
                // A missing folder before the last component becomes ERROR_PATH_NOT_FOUND. A
                // missing last component stays ERROR_FILE_NOT_FOUND.
                if (dwCode == ERROR_FILE_NOT_FOUND && i + 1 < parts.size())
                    dwCode = ERROR_PATH_NOT_FOUND;
                return Fail(dwCode, sAt);
            }
            if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                // When the last component is a file, the caller still gets it in pItem and its
                // folder in pParent (path only), although the call fails with ERROR_DIRECTORY.
                if (i + 1 == parts.size()) {
                    if (pItem) {
                        *pItem = CSafeItem();
                        pItem->sName = parts[i];
                        pItem->dwAttributes = dwAttributes;
                    }
                    if (pParent) {
                        pParent->Close();
                        pParent->m_sPath = pParent->m_sListedPath = Joined(sVolume, parts, i);
                        pParent->m_sVolume = sVolume;
                        pParent->m_bPathOnly = true;
                    }
                }
                return Fail(ERROR_DIRECTORY, sAt);
            }
        }
        // Success without handles: only the path, the volume and m_bPathOnly describe the folder.
        m_sPath = m_sListedPath = WithoutTrailingBackslashes(Joined(sVolume, parts, parts.size()));
        m_sVolume = sVolume;
        m_bPathOnly = true;
        return true;
    }

    // The root handle starts the chain, and the listed path starts as the volume.
    HANDLE hRoot = OpenVolumeRoot(sVolume, dwError);
    if (hRoot == INVALID_HANDLE_VALUE)
        return Fail(dwError, sVolume);
    m_h = hRoot;
    m_sVolume = sVolume;
    m_sPath = m_sListedPath = sVolume;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string sAt = Joined(sVolume, parts, i + 1);
        const bool bLast = i + 1 == parts.size();
        CSafeItem item;
        // Find lists the current folder afresh, because each step clears m_bListed, and matches
        // long or short names.
        if (!Find(parts[i], item, dwError)) {
            // Only a name that is absent from the listing is created. If another process makes it
            // in between, FILE_CREATE fails and that status is reported.
            if (bCreate && dwError == ERROR_FILE_NOT_FOUND) {
                HANDLE h;
                LONG status = CreateFolderRelative(m_h, TsWideOf(parts[i]), pSD,
                                                   kHeldFolderAccess | (bLast ? extraAccess : 0) |
                                                       (bLast && bDeleteLast ? DELETE : 0),
                                                   h);
                if (status < 0)
                    return Fail(ErrorOf(status), sAt);
                // The parent's handle is kept in m_above. Keeping the folders above open is what
                // stops them from being renamed or removed while the chain lives.
                m_above.emplace_back(m_h);
                m_h = h;
                m_sPath = sAt;
                m_sListedPath += (i ? "\\" : "") + parts[i];
                m_bListed = false;
                m_listing.clear();
                bCreatedLast = bLast;
                if (pCreated)
                    pCreated->push_back(sAt);
                continue;
            }
            if (dwError == ERROR_FILE_NOT_FOUND && !bLast)
                dwError = ERROR_PATH_NOT_FOUND;
            return Fail(dwError, sAt);
        }
        // For example, in "C:\a\f.txt" with f.txt a file, pItem gets f.txt, pParent takes the
        // chain ending at C:\a, and the call returns false with ERROR_DIRECTORY. A link gives
        // kErrorNotTheListedEntry instead.
        if (!item.IsFolder()) {
            if (bLast) {
                if (pItem)
                    *pItem = item;
                if (pParent)
                    *pParent = std::move(*this);
            }
            return Fail(item.IsLink() ? kErrorNotTheListedEntry : ERROR_DIRECTORY, sAt);
        }
        // The folders above the last one are only held: another chain through them (the
        // next file's, say) may hold them too.
        HANDLE h;
        // The folder is reopened by its listed name and checked against the listing's type and id
        // before the chain steps into it.
        if (!OpenListedFolder(m_h, item, bLast && bDeleteLast, h, dwError, bLast ? extraAccess : 0))
            return Fail(dwError, sAt);
        m_above.emplace_back(m_h);
        m_h = h;
        m_sPath = sAt;
        m_sListedPath += (i ? "\\" : "") + item.sName;
        m_bListed = false;
        m_listing.clear();
    }
    return true;
}

bool CSafeFolder::List(std::vector<CSafeItem>& items, DWORD& dwError) const
{
    items.clear();
    // The path-only listing keeps only names and attributes, with no ids or wide names.
    if (m_bPathOnly) {
        WIN32_FIND_DATAA fd;
        std::string sMask = m_sPath + (EndsWithBackslash(m_sPath.c_str()) ? "*.*" : "\\*.*");
        HANDLE hFind = ::FindFirstFileA(sMask.c_str(), &fd);
        if (hFind == INVALID_HANDLE_VALUE) {
            dwError = ::GetLastError();
            return false;
        }
        do {
            if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, ".."))
                continue;
            CSafeItem item;
            item.sName = fd.cFileName;
            item.dwAttributes = fd.dwFileAttributes;
            items.push_back(item);
        } while (::FindNextFileA(hFind, &fd));
        // The error is read right after FindNextFileA and before FindClose can change it. Only
        // ERROR_NO_MORE_FILES counts as a complete listing, and any partial items stay in the
        // vector.
        dwError = ::GetLastError();
        ::FindClose(hFind);
        return dwError == ERROR_NO_MORE_FILES;
    }
    if (m_h == INVALID_HANDLE_VALUE) {
        dwError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Wine keeps the first listing of a handle for good, restarted or not: each listing goes
    // through a new handle of this folder (opened relative to it, by no name), so that what
    // was made here since is seen.
    HANDLE hFresh;
    // An empty name relative to m_h opens this same folder. CUniqueFile closes it on return. If
    // that open fails, the listing goes through m_h itself.
    if (OpenRelative(m_h, std::wstring(), FILE_LIST_DIRECTORY, kDirectoryFile, hFresh) >= 0) {
        CUniqueFile fresh(hFresh);
        return ListHandle(hFresh, nullptr, false, items, dwError);
    }
    return ListHandle(m_h, nullptr, false, items, dwError);
}

bool CSafeFolder::Find(const std::string& sName, CSafeItem& item, DWORD& dwError, bool bFresh)
{
    // The kept listing is reused unless it has been invalidated or bFresh asks for a new one. The
    // first entry that matches wins.
    if (!m_bListed || bFresh) {
        if (!List(m_listing, dwError))
            return false;
        m_bListed = true;
    }
    for (const CSafeItem& candidate : m_listing) {
        if (candidate.IsNamed(sName)) {
            item = candidate;
            return true;
        }
    }
    // Systems that make 8.3 aliases up as they are asked (Wine) list none: the alias is
    // resolved by the system and matched to the listing by the file id.
    if (!m_bPathOnly && m_h != INVALID_HANDLE_VALUE && sName.find('~') != std::string::npos) {
        HANDLE h;
        if (OpenRelative(m_h, TsWideOf(sName), FILE_READ_ATTRIBUTES, 0, h) >= 0) {
            DWORD dwAttributes = 0, dwIgnored = 0;
            LONGLONG nId = 0;
            bool bQueried = QueryOpened(h, dwAttributes, nId, dwIgnored);
            ::CloseHandle(h);
            for (const CSafeItem& candidate : m_listing) {
                // Candidates without an id (from the plain listing class) and handles whose id is
                // unknown never match here.
                if (bQueried && nId != 0 && candidate.nId == nId) {
                    item = candidate;
                    return true;
                }
            }
        }
    }
    dwError = ERROR_FILE_NOT_FOUND;
    return false;
}

bool CSafeFolder::OpenChild(const CSafeItem& item, CSafeFolder& child, DWORD& dwError, ACCESS_MASK extraAccess) const
{
    // The child is closed first, so a failure leaves it empty.
    child.Close();
    if (!item.IsFolder()) {
        dwError = item.IsLink() ? kErrorNotTheListedEntry : ERROR_DIRECTORY;
        return false;
    }
    // No separator is added after a root such as "C:\"; for example, "C:\" with "a" gives "C:\a".
    const std::string sSep = !m_sPath.empty() && EndsWithBackslash(m_sPath.c_str()) ? "" : "\\";
    if (m_bPathOnly) {
        child.m_sPath = m_sPath + sSep + item.sName;
        child.m_sListedPath = child.m_sPath;
        child.m_bPathOnly = true;
        return true;
    }
    HANDLE h;
    // The child is opened with DELETE where possible, so it can RemoveSelf. Its m_above stays
    // empty, so the folders above it are held only while this chain stays open.
    if (!OpenListedFolder(m_h, item, true, h, dwError, extraAccess))
        return false;
    child.m_h = h;
    child.m_sPath = m_sPath + sSep + item.sName;
    child.m_sListedPath = m_sListedPath + (m_sListedPath.empty() || EndsWithBackslash(m_sListedPath.c_str()) ? "" : "\\") +
                          item.sName;
    child.m_sVolume = m_sVolume;
    return true;
}

bool CSafeFolder::Remove(const CSafeItem& item, DWORD& dwError) const
{
    if (m_bPathOnly) {
        std::string sPath = EntryPath(item.sName);
        // Without a handle, the listed attributes decide between RemoveDirectoryA and DeleteFileA.
        BOOL bOk = (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryA(sPath.c_str())
                                                                  : ::DeleteFileA(sPath.c_str());
        if (!bOk)
            dwError = ::GetLastError();
        return bOk != FALSE;
    }
    HANDLE h;
    // The entry is opened as itself, so a link is removed as the link and its target is left
    // alone. The identity is checked before it is marked.
    LONG status = OpenRelative(m_h, item.wsName, DELETE | FILE_READ_ATTRIBUTES, 0, h);
    if (status < 0) {
        dwError = ErrorOf(status);
        return false;
    }
    // Marking is done only if the identity check passed. The entry goes at CloseHandle unless
    // others still hold it open.
    bool bOk = IsTheListedEntry(h, item, dwError) && MarkForDeletion(h, dwError);
    ::CloseHandle(h);
    return bOk;
}

bool CSafeFolder::RemoveSelf(DWORD& dwError)
{
    if (m_bPathOnly) {
        bool bOk = ::RemoveDirectoryA(m_sPath.c_str()) != FALSE;
        if (!bOk)
            dwError = ::GetLastError();
        Close();
        return bOk;
    }
    if (m_h == INVALID_HANDLE_VALUE) {
        dwError = ERROR_INVALID_HANDLE;
        return false;
    }
    // This works only if the walk obtained DELETE on this folder, and only if the folder is empty.
    // Otherwise the error comes from the set call.
    bool bOk = MarkForDeletion(m_h, dwError);
    Close();   // the folder goes with the last handle
    return bOk;
}

std::string CSafeFolder::EntryPath(const std::string& sName) const
{
    // For example, "C:\d" with "a" gives "C:\d\a", and "C:\" with "a" gives "C:\a".
    return m_sPath + (EndsWithBackslash(m_sPath.c_str()) ? "" : "\\") + sName;
}

bool CSafeFolder::SetEntryInformation(const CSafeItem& item, ACCESS_MASK access, void* pInformation, ULONG nSize,
                                      ULONG nClass, DWORD& dwError) const
{
    HANDLE h;
    // Opened with every share mode, so the set call is not blocked by others' open handles.
    // CUniqueFile closes it on return.
    if (!OpenFileEntry(item, access, kShareAll, h, dwError, true))   // a name of it, whatever others it has
        return false;
    CUniqueFile file(h);
    return SetInformation(h, pInformation, nSize, nClass, dwError);
}

bool CSafeFolder::RenameEntry(const CSafeItem& item, const std::string& sNewName, bool bReplace, DWORD& dwError)
{
    // The kept listing is invalidated up front, whether or not the rename succeeds.
    m_bListed = false;
    if (m_bPathOnly) {
        const std::string sFrom = EntryPath(item.sName), sTo = EntryPath(sNewName);
        // MOVEFILE_WRITE_THROUGH returns only after the move has been flushed to disk.
        if (::MoveFileExA(sFrom.c_str(), sTo.c_str(), (bReplace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
            return true;
        dwError = ::GetLastError();
        // Only ERROR_CALL_NOT_IMPLEMENTED, which is what MoveFileExA gives on Windows 9x, leads to
        // the delete-then-move fallback. Any other error is returned.
        if (dwError != ERROR_CALL_NOT_IMPLEMENTED)
            return false;
        // Windows 9x renames only onto a free name.
        if ((!bReplace || ::DeleteFileA(sTo.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) &&
            ::MoveFileA(sFrom.c_str(), sTo.c_str()))
            return true;
        dwError = ::GetLastError();
        return false;
    }
    // FILE_RENAME_INFORMATION: the new name relative to this folder's handle.
    struct RenameHead {
        BOOLEAN ReplaceIfExists;
        HANDLE RootDirectory;
        ULONG FileNameLength;
    };
    const std::wstring wsNew = TsWideOf(sNewName);
    // Header plus name plus terminator, in whole LONGLONGs plus one spare, zero-filled and 8-byte
    // aligned. For example, on 64-bit "a.txt" gives (24 + 12) / 8 + 1 = 5 LONGLONGs, or 40 bytes.
    std::vector<LONGLONG> buffer((sizeof(RenameHead) + (wsNew.size() + 1) * sizeof(WCHAR)) / sizeof(LONGLONG) + 1);
    RenameHead* pHead = reinterpret_cast<RenameHead*>(buffer.data());
    pHead->ReplaceIfExists = bReplace ? TRUE : FALSE;
    pHead->RootDirectory = m_h;
    pHead->FileNameLength = static_cast<ULONG>(wsNew.size() * sizeof(WCHAR));
    // The name begins right after FileNameLength, not at sizeof(RenameHead), because the real
    // structure has no padding before FileName. On 64-bit that is offset 16 + 4 = 20.
    WCHAR* pName = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(pHead) + offsetof(RenameHead, FileNameLength) +
                                            sizeof(ULONG));
    std::memcpy(pName, wsNew.c_str(), wsNew.size() * sizeof(WCHAR));
    constexpr ULONG kFileRenameInformation = 10;
    // Renaming needs DELETE on the entry. The whole buffer size is passed as the information
    // length.
    return SetEntryInformation(item, DELETE, pHead, static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
                               kFileRenameInformation, dwError);
}

bool CSafeFolder::SetEntryAttributes(const CSafeItem& item, DWORD dwAttributes, DWORD& dwError)
{
    m_bListed = false;
    if (m_bPathOnly) {
        if (::SetFileAttributesA(EntryPath(item.sName).c_str(), dwAttributes))
            return true;
        dwError = ::GetLastError();
        return false;
    }
    BasicInformation basic = {};   // zero times: left as they are
    // In FILE_BASIC_INFORMATION, zero attributes means "leave unchanged", so clearing every
    // attribute is written as FILE_ATTRIBUTE_NORMAL.
    basic.FileAttributes = dwAttributes ? dwAttributes : FILE_ATTRIBUTE_NORMAL;
    return SetEntryInformation(item, FILE_WRITE_ATTRIBUTES, &basic, sizeof(basic), kFileBasicInformation, dwError);
}

bool CSafeFolder::ReadFileEntry(const CSafeItem& item, DWORD nMaxSize, std::string& sContent, DWORD& dwError) const
{
    sContent.clear();
    HANDLE h;
    // The path-only open shares only reading, which keeps writers out while the file is read. The
    // handle branch shares everything. Other hard links are allowed here.
    if (!OpenFileEntry(item, FILE_READ_DATA, m_bPathOnly ? FILE_SHARE_READ : kShareAll, h, dwError, true))
        return false;
    CUniqueFile file(h);
    DWORD dwHigh = 0;
    DWORD dwSize = ::GetFileSize(h, &dwHigh);
    // INVALID_FILE_SIZE is also a real low size, so it is an error only when GetLastError reports
    // one.
    if (dwSize == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) {
        dwError = ::GetLastError();
        return false;
    }
    // Files of 4 GB or more (dwHigh set) and files over nMaxSize are refused. For example, with
    // nMaxSize 65536, a 70000-byte file gives ERROR_FILE_TOO_LARGE.
    if (dwHigh || dwSize > nMaxSize) {
        dwError = ERROR_FILE_TOO_LARGE;
        return false;
    }
    sContent.resize(dwSize);
    DWORD dwRead = 0;
    if (dwSize && (!::ReadFile(h, &sContent[0], dwSize, &dwRead, nullptr) || dwRead != dwSize)) {
        // A short read with no error set (the file shrank meanwhile) is reported as
        // ERROR_HANDLE_EOF. Content is never returned in part.
        dwError = dwRead != dwSize && ::GetLastError() == NO_ERROR ? ERROR_HANDLE_EOF : ::GetLastError();
        sContent.clear();
        return false;
    }
    return true;
}

bool CSafeFolder::CreateChildFolder(const std::string& sName, CSafeFolder& child, bool& bCreated, DWORD& dwError)
{
    bCreated = false;
    child.Close();
    CSafeItem item;
    // An existing folder is opened with READ_CONTROL added, and bCreated stays false. Only
    // ERROR_FILE_NOT_FOUND leads on to creating one.
    if (Find(sName, item, dwError))
        return OpenChild(item, child, dwError, READ_CONTROL);
    if (dwError != ERROR_FILE_NOT_FOUND)
        return false;
    const std::string sSep = !m_sPath.empty() && EndsWithBackslash(m_sPath.c_str()) ? "" : "\\";
    if (m_bPathOnly) {
        const std::string sPath = m_sPath + sSep + sName;
        if (!::CreateDirectoryA(sPath.c_str(), nullptr)) {
            dwError = ::GetLastError();
            return false;
        }
        child.m_sPath = child.m_sListedPath = sPath;
        child.m_bPathOnly = true;
        bCreated = true;
        m_bListed = false;
        return true;
    }
    HANDLE h;
    // No security descriptor is passed, so the new folder inherits its security. It is opened with
    // DELETE and READ_CONTROL, like an existing one.
    LONG status = CreateFolderRelative(m_h, TsWideOf(sName), nullptr, kHeldFolderAccess | DELETE | READ_CONTROL, h);
    if (status < 0) {
        dwError = ErrorOf(status);
        return false;
    }
    m_bListed = false;   // the kept listing lacks it now
    child.m_h = h;
    child.m_sPath = m_sPath + sSep + sName;
    child.m_sListedPath = m_sListedPath + (m_sListedPath.empty() || EndsWithBackslash(m_sListedPath.c_str()) ? "" : "\\") + sName;
    child.m_sVolume = m_sVolume;
    bCreated = true;
    return true;
}

bool CSafeFolder::CreateNewFile(const std::string& sName, HANDLE& h, DWORD& dwError, bool bReplace, DWORD dwAttributes,
                                ACCESS_MASK extraAccess, PSECURITY_DESCRIPTOR pSD)
{
    h = INVALID_HANDLE_VALUE;
    // 0 is taken as FILE_ATTRIBUTE_NORMAL, for both branches.
    if (dwAttributes == 0)
        dwAttributes = FILE_ATTRIBUTE_NORMAL;
    if (m_bPathOnly) {
        const std::string sPath = EntryPath(sName);
        SECURITY_ATTRIBUTES sa = {sizeof(sa), pSD, FALSE};
        // Share mode 0 keeps the new file exclusive until it is closed. DELETE lets the caller
        // remove it again through the handle.
        h = ::CreateFileA(sPath.c_str(), GENERIC_WRITE | DELETE | extraAccess, 0, pSD ? &sa : nullptr,
                          bReplace ? CREATE_ALWAYS : CREATE_NEW, dwAttributes, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            dwError = ::GetLastError();
        return h != INVALID_HANDLE_VALUE;
    }
    const std::wstring wsName = TsWideOf(sName);
    // At most two attempts. A name collision with bReplace removes the entry holding the name and
    // tries once more. A collision on the second attempt is returned as an error.
    for (int nTry = 0;; ++nTry) {
        HANDLE hMade;
        LONG status = CreateRelative(m_h, wsName, GENERIC_WRITE | DELETE | extraAccess, 0, kFileCreate,
                                     kNonDirectoryFile, pSD, hMade, dwAttributes);
        if (status >= 0) {
            m_bListed = false;
            h = hMade;
            return true;
        }
        if (status == kStatusObjectNameCollision && !bReplace) {
            dwError = ERROR_FILE_EXISTS;
            return false;
        }
        if (status != kStatusObjectNameCollision || nTry > 0) {
            dwError = ErrorOf(status);
            return false;
        }
        // Something has the name: it goes through this folder, as itself (a link as the link,
        // a hard link as this name only), unless the name is another entry's alias.
        m_bListed = false;
        CSafeItem item;
        if (!Find(sName, item, dwError))
            return false;
        // The name may only be another entry's 8.3 alias; for example, "DATA~1.TXT" might match
        // "data file.txt". That entry is left alone and ERROR_INVALID_NAME is returned.
        if (Upper(item.wsName) != Upper(wsName)) {
            dwError = ERROR_INVALID_NAME;
            return false;
        }
        if (item.IsFolder()) {
            dwError = ERROR_DIRECTORY;
            return false;
        }
        // Remove reopens the entry, checks its identity and marks it. A link goes as the link, and
        // a hard link loses only this name.
        if (!Remove(item, dwError))
            return false;
        m_bListed = false;
    }
}

bool CSafeFolder::OpenFileEntry(const CSafeItem& item, ACCESS_MASK access, DWORD dwShare, HANDLE& h,
                                DWORD& dwError, bool bOtherNamesAllowed) const
{
    h = INVALID_HANDLE_VALUE;
    // Links and folders are refused before anything is opened.
    if (item.IsLink() || item.IsFolder()) {
        dwError = item.IsLink() ? kErrorNotTheListedEntry : ERROR_DIRECTORY;
        return false;
    }
    HANDLE hOpened;
    if (!OpenListedFile(item, access, dwShare, hOpened, dwError))
        return false;
    CUniqueFile file(hOpened);
    BY_HANDLE_FILE_INFORMATION info;
    // When other names are not allowed, a file with more than one hard link is refused with
    // ERROR_TOO_MANY_LINKS.
    if (!bOtherNamesAllowed && ::GetFileInformationByHandle(hOpened, &info) && info.nNumberOfLinks > 1) {
        dwError = ERROR_TOO_MANY_LINKS;
        return false;
    }
    // The handle is handed to the caller. On the early returns, CUniqueFile closes it.
    h = file.Release();
    return true;
}

bool CSafeFolder::OpenListedFile(const CSafeItem& item, ACCESS_MASK access, DWORD dwShare, HANDLE& h,
                                 DWORD& dwError) const
{
    HANDLE hOpened;
    if (m_bPathOnly) {
        hOpened = ::CreateFileA(EntryPath(item.sName).c_str(), access, dwShare,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hOpened == INVALID_HANDLE_VALUE) {
            dwError = ::GetLastError();
            return false;
        }
    } else {
        // kNonDirectoryFile makes the open fail on a folder. FILE_READ_ATTRIBUTES is added for the
        // identity check that follows.
        LONG status = OpenRelative(m_h, item.wsName, access | FILE_READ_ATTRIBUTES, kNonDirectoryFile, hOpened, dwShare);
        if (status < 0) {
            dwError = ErrorOf(status);
            return false;
        }
        if (!IsTheListedEntry(hOpened, item, dwError)) {
            ::CloseHandle(hOpened);
            return false;
        }
    }
    h = hOpened;
    return true;
}

bool CSafeFolder::RemoveByName(const std::string& sName, DWORD& dwError)
{
    // The kept listing is dropped, so the lookup sees entries made since. It is dropped again
    // after the lookup, because the removal changes the folder.
    m_bListed = false;
    CSafeItem item;
    if (!Find(sName, item, dwError))
        return false;
    m_bListed = false;
    return Remove(item, dwError);
}

bool TsQueryFileIdentity(HANDLE h, LONGLONG& nId, DWORD& nLinks, DWORD& dwError)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
        dwError = ::GetLastError();
        return false;
    }
    // For example, high 1 and low 2 give 0x100000002.
    nId = static_cast<LONGLONG>((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    nLinks = info.nNumberOfLinks;
    return true;
}

bool TsDeleteThroughHandle(HANDLE h, DWORD& dwError)
{
    // Only the handle branches can mark through a handle. h must carry DELETE, as CreateNewFile's
    // handles do.
    if (!TsSafeFsUsesHandles()) {
        dwError = ERROR_NOT_SUPPORTED;
        return false;
    }
    return MarkForDeletion(h, dwError);
}

CString TsChainErrorText(const char* pszPath, DWORD dwError, const std::string& sFailedAt)
{
    // Texts name the component where the chain stopped. For example, "C:\a\b: " is followed by the
    // system's text for the error.
    if (dwError == ERROR_BAD_PATHNAME)
        return CString(pszPath ? pszPath : "") + " is not a full path";
    if (dwError == kErrorNotTheListedEntry)
        return CString(sFailedAt.c_str()) + " is a link";
    if (dwError == ERROR_DIRECTORY)
        return CString(sFailedAt.c_str()) + " is not a folder";
    CString sText;
    GetErrorText(sText, dwError);
    return CString(sFailedAt.c_str()) + ": " + sText;
}

bool TsOpenFolderChain(const char* pszPath, CSafeFolder& folder, CString& sError)
{
    DWORD dwError = 0;
    std::string sAt;
    if (folder.OpenPath(pszPath, dwError, nullptr, nullptr, &sAt))
        return true;
    sError = TsChainErrorText(pszPath, dwError, sAt);
    return false;
}

bool TsOpenFolderOf(const char* pszPath, CSafeFolder& folder, std::string& sName, DWORD& dwError,
                    std::string* psFailedAt)
{
    folder.Close();
    sName.clear();
    const std::string sPath = pszPath ? pszPath : "";
    std::string sVolume;
    std::vector<std::string> parts;
    // A root such as "C:\" has no last component to return, so it counts as a bad path.
    if (!SplitFullPath(sPath, sVolume, parts) || parts.empty()) {
        dwError = ERROR_BAD_PATHNAME;
        if (psFailedAt)
            *psFailedAt = sPath;
        return false;
    }
    // The last component is returned as given and is not looked up. Only the folders up to it are
    // walked, with DELETE asked for on the last of them.
    sName = parts.back();
    return folder.OpenPath(Joined(sVolume, parts, parts.size() - 1).c_str(), dwError, nullptr, nullptr, psFailedAt);
}

bool TsOpenEntry(const char* pszPath, CSafeFolder& parent, CSafeItem& item, CString& sError)
{
    std::string sName, sAt;
    DWORD dwError = 0;
    if (!TsOpenFolderOf(pszPath, parent, sName, dwError, &sAt)) {
        sError = TsChainErrorText(pszPath, dwError, sAt);
        return false;
    }
    if (!parent.Find(sName, item, dwError)) {
        // A lookup failure is reported against the whole path. The parent is then closed, so
        // nothing stays held.
        sError = TsChainErrorText(pszPath, dwError, pszPath);
        parent.Close();
        return false;
    }
    return true;
}

bool TsFolderIsSameOrAbove(const CSafeFolder& folder, const char* pszOther)
{
    if (!pszOther || !*pszOther || folder.ListedPath().empty())
        return false;
    // The other path is long-formed, so "C:\PROGRA~1\x" compares against a listed "C:\Program
    // Files". The comparison is case-insensitive.
    const std::string sFolder = WithoutTrailingBackslashes(folder.ListedPath());
    const std::string sOther = WithoutTrailingBackslashes(LongForm(WithoutTrailingBackslashes(pszOther).c_str()));
    // For example, folder "C:\Data" with "C:\Data\x" gives true, "C:\Data2" fails the boundary
    // test below, and a root "C:\" covers anything on C.
    if (sOther.size() < sFolder.size() || ::lstrcmpiA(sOther.substr(0, sFolder.size()).c_str(), sFolder.c_str()) != 0)
        return false;
    // The folder's path ends at a character boundary of the other's: its next byte is a
    // separator (or the folder is a root, which ends in one).
    return sOther.size() == sFolder.size() || EndsWithBackslash(sFolder.c_str()) || sOther[sFolder.size()] == '\\';
}

bool TsFolderIsSame(const CSafeFolder& folder, const char* pszOther)
{
    if (!pszOther || !*pszOther)
        return false;
    // Exact, case-insensitive equality after the same trimming and long-forming.
    return ::lstrcmpiA(WithoutTrailingBackslashes(folder.ListedPath()).c_str(),
                       WithoutTrailingBackslashes(LongForm(WithoutTrailingBackslashes(pszOther).c_str())).c_str()) == 0;
}

UINT TsFolderDriveType(const CSafeFolder& folder)
{
    const std::string& sVolume = folder.Volume();
    // A chain without a volume (a path-only child) reports DRIVE_UNKNOWN. A "\\server\share\"
    // volume counts as remote.
    if (sVolume.size() < 3)
        return DRIVE_UNKNOWN;
    if (sVolume[0] == '\\')
        return DRIVE_REMOTE;
    char szDevice[MAX_PATH] = "";
    const std::string sDrive = sVolume.substr(0, 2);
    // A SUBST drive is a folder of another drive under a letter: "\??\C:\folder".
    if (::QueryDosDeviceA(sDrive.c_str(), szDevice, MAX_PATH) && std::strncmp(szDevice, "\\??\\", 4) == 0)
        return DRIVE_REMOTE;
    return ::GetDriveTypeA(sVolume.c_str());
}

bool TsEmptySafeFolder(CSafeFolder& folder, const SafeWalkLog& log)
{
    if (log.pfnFolder)
        log.pfnFolder(folder.Path());
    std::vector<CSafeItem> items;
    DWORD dwError = 0;
    // A failed listing is logged, and the loop still works through whatever items it returned.
    bool bOk = folder.List(items, dwError);
    if (!bOk && log.pfnListFailed)
        log.pfnListFailed(folder.Path(), dwError);
    for (const CSafeItem& item : items) {
        // This path is built only for the log callbacks.
        std::string sPath = folder.Path() + "\\" + item.sName;
        dwError = 0;
        if (item.IsFolder()) {
            CSafeFolder child;
            // Depth-first: the child is opened with DELETE where possible, and one handle stays
            // open for each level of nesting while the recursion runs.
            bool bGone = folder.OpenChild(item, child, dwError);
            if (bGone) {
                bool bEmptied = TsEmptySafeFolder(child, log);
                // RemoveSelf is evaluated first, so it is tried even when emptying the child
                // failed. The child counts as gone only when both succeeded.
                bGone = child.RemoveSelf(dwError) && bEmptied;
            }
            if (!bGone) {
                bOk = false;
                if (log.pfnEntryFailed)
                    log.pfnEntryFailed(sPath, item, dwError);
            }
        } else if (!folder.Remove(item, dwError)) {
            bOk = false;
            if (log.pfnEntryFailed)
                log.pfnEntryFailed(sPath, item, dwError);
        }
    }
    if (log.pfnFolderDone)
        log.pfnFolderDone(folder.Path(), bOk);
    // True only when the listing and every entry succeeded.
    return bOk;
}
