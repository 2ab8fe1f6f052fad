#pragma once
// Turning blocks of the package into files: decoding file packs and saving raw payloads.
// Failures are reported to the user here (ReportSetupError); the caller gets the status.
#include <windows.h>

#include "sfx/BlockInStream.h"
#include "sfx/MappedFile.h"
#include "sfx/format/SfxStatus.h"

// Decodes the block's file pack below pszOutputFolder (an existing folder). 0 when every
// file was written or found in place with the right content; 0x80004005 without a message
// when the block is missing; otherwise a failure status after the messages.
SfxStatus UnpackSFX(const CMappedFile& package, const char* pszBlockName, const char* pszOutputFolder);
// The same below a folder the caller holds (Strings/TsSafeFs): everything is made through it,
// and its path is never looked up again.
class CSafeFolder;
SfxStatus UnpackSFX(const CMappedFile& package, const char* pszBlockName, CSafeFolder& folder);

// Writes the block's payload unchanged to pszPath; bOverwrite false fails on an existing file.
// The file's folder is opened from the volume root (never through a link) and the file is
// made through it, as in the form below.
SfxStatus SaveSFX(const CMappedFile& package, const char* pszBlockName, const char* pszPath, bool bOverwrite);
// The same into a held folder, as pszName: the file is made anew through the folder (with
// bOverwrite, what had the name goes first as itself: a link as the link, a hard link as this
// name only). A failed write or close fails, and the file made goes again.
SfxStatus SaveSFX(const CMappedFile& package, const char* pszBlockName, CSafeFolder& folder, const char* pszName,
                  bool bOverwrite);

// Reads the properties from the opened block stream and decodes the rest into the files
// (below pHeld when given, which is the folder pszOutputFolder held).
SfxStatus DecodeFilePack(CBlockInStream* pBlockStream, const char* pszOutputFolder, CSafeFolder* pHeld = nullptr);
