#pragma once
// The record of what an unpack wrote: a list in the folder it fills, kept as the unpack goes,
// so that a stop, or the cleanup after a failed start, removes what we wrote and nothing of
// the user's, even after a crash. One line per entry, relative to that folder; a folder the
// unpack created ends in a backslash. Every block of a run, and every later run into the
// same folder, adds to the same record: files that a run replaced stay listed.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

// The record's name in the folder it describes, and the name its new text has until it
// replaces the record.
extern const char kUnpackRecordName[];
extern const char kUnpackRecordNewName[];

class CSafeFolder;

class CUnpackRecord {
public:
    // folder: the folder the unpack fills, held (Strings/TsSafeFs) by the time of the first
    // Add and for as long as the record is.
    explicit CUnpackRecord(CSafeFolder& folder);
    ~CUnpackRecord();
    CUnpackRecord(const CUnpackRecord&) = delete;
    CUnpackRecord& operator=(const CUnpackRecord&) = delete;

    // Lists a file, or with bFolder a folder, that the unpack has just created, by its name
    // relative to the folder. The record is opened (or made) through the folder on the first
    // call; an entry it already holds is not written twice. A record that is a link, or a
    // file with other names (a hard link), is not ours alone: it is removed as itself (the
    // link, or this name) and made anew, and what it held is not taken. True when the line
    // is in the file; false with the system's error otherwise.
    bool Add(const char* pszName, bool bFolder, DWORD& dwError);
    std::string Path() const;

private:
    bool Open(DWORD& dwError);
    // Writes sText as the whole record, by a rename over the old one.
    bool ReplaceRecord(const std::string& sText, DWORD& dwError);
    bool WriteText(const std::string& s, DWORD& dwError);

    CSafeFolder& m_folder;
    HANDLE m_h = INVALID_HANDLE_VALUE;
    std::set<std::string> m_known;   // entries as written, upper case
};

// The entries of a record's text: names that pass IsSafePackEntryName, files and folders
// apart (the folders without their backslash). A line that is not ended (cut off by a
// crash) and every line that is no safe entry name are passed over.
void ParseUnpackRecord(const std::string& sText, std::vector<std::string>& files, std::vector<std::string>& folders);

// Removes what the record of an unpack folder lists: the files, then the folders the unpack
// made (when empty, innermost first), then the record; the folder itself stays. Never
// through a link: a link in the place of a listed folder is removed as the link, and what
// the record lists below it counts as gone. Without a record nothing at all is removed
// (*pbHadRecord false, result true): nothing in the folder is known to be ours. The record
// stays when something it lists could not be removed, so that a later attempt still finds
// it. True when everything went.
bool RemoveRecordedFiles(CSafeFolder& folder, bool* pbHadRecord = nullptr);
// The same for the folder pszFolder, opened from its volume root (a missing folder has
// nothing to remove; one reached through a link is refused).
bool RemoveRecordedFiles(const char* pszFolder, bool* pbHadRecord = nullptr);
