/*
 * Turns blocks of a mapped package into files. Unpack opens a named block as a CBlockInStream, and
 * DecodeFilePack reads the LZMA properties from it and decodes the rest into a CFilePackOutStream,
 * which writes the files below the output folder, or through the held folder when one is given.
 * SaveSFX finds a raw block's payload with FindSfxBlock and writes it unchanged as one new file
 * through a CSafeFolder; the path form first opens the folder part with OpenPathToFill. Most
 * failures are reported with ReportSetupError before the status is returned, and a read fault on
 * the package is reported in place of the generic message.
 */
#include "sfx/UnpackSFX.h"

#include "Strings/TsLog.h"
#include "Strings/TsSafeFs.h"
#include "framework/Unique.h"
#include "sfx/FilePackOutStream.h"
#include "sfx/ReportSetupError.h"
#include "sfx/SfxBlockChain.h"
#include "sfx/format/LzmaDecoder.h"

namespace {

// Tells the user when reading the package failed under the decoder (the drive went away).
bool ReportReadFault(const CBlockInStream* pBlockStream)
{
    TsFaultInfo fault;
    // False when the failure was not a read fault on the package, so the caller still reports its
    // own message.
    if (!pBlockStream->Faulted(&fault))
        return false;
    const CMappedFile* pPackage = pBlockStream->Package();
    // Without a package the message names an empty path.
    ReportSetupError("Can't read from package ", pPackage ? pPackage->GetPath().c_str() : "", TsFaultErrorCode(fault));
    return true;
}

}  // namespace

SfxStatus DecodeFilePack(CBlockInStream* pBlockStream, const char* pszOutputFolder, CSafeFolder* pHeld)
{
    if (!pBlockStream)
        return kSfxInvalidArg;
    CLzmaDecoder decoder;
    CFilePackOutStream* pOut = new CFilePackOutStream(pszOutputFolder ? pszOutputFolder : "", pHeld);
    CStreamRef<CFilePackOutStream> out(pOut);

    uint8_t props[kLzmaPropsSize];
    uint32_t dwRead = 0;
    // The block begins with kLzmaPropsSize property bytes. A short read means a damaged block
    // rather than a read error, so it is reported with no error code.
    SfxStatus s = pBlockStream->Read(props, kLzmaPropsSize, &dwRead);
    if (SfxFailed(s)) {
        if (!ReportReadFault(pBlockStream))
            ReportSetupError("Read DecoderProperties error", nullptr, static_cast<DWORD>(s));
        return s;
    }
    if (dwRead < kLzmaPropsSize) {
        ReportSetupError("Read DecoderProperties size mismatch", nullptr, 0);
        return kSfxFail;
    }
    s = decoder.SetDecoderProperties2(props, kLzmaPropsSize);
    if (SfxFailed(s)) {
        ReportSetupError("SetDecoderProperties error", nullptr, static_cast<DWORD>(s));
        return s;
    }
    // The decoder pushes the decoded bytes into pOut until the block stream ends.
    s = decoder.Code(pBlockStream, pOut);
    // A stream that ends before its last file is as damaged as one the decoder refuses.
    if (!SfxFailed(s))
        s = pOut->Finish();
    // Abandon runs both when the decoder fails and when Finish finds the pack incomplete.
    if (SfxFailed(s)) {
        // The file in progress is incomplete: it must not stay for a program to load.
        pOut->Abandon();
        if (!ReportReadFault(pBlockStream))
            ReportSetupError("Failed to decode stream ", nullptr, static_cast<DWORD>(s));
        return s;
    }
    return kSfxOk;
}

namespace {

SfxStatus Unpack(const CMappedFile& package, const char* pszBlockName, const char* pszOutputFolder,
                 CSafeFolder* pHeld)
{
    CStreamRef<CBlockInStream> stream(new CBlockInStream(&package));
    TsLogWrite("UnpackSFX() ", pszBlockName, 0, TRUE);
    if (SfxFailed(stream->Open(pszBlockName))) {
        // A read fault during Open gets a status derived from the fault's error code, not from
        // Open's result.
        if (ReportReadFault(stream.Get())) {
            TsFaultInfo fault;
            // Faulted is asked again because ReportReadFault keeps its fault info to itself.
            stream->Faulted(&fault);
            SfxStatus s = SfxStatusFromError(TsFaultErrorCode(fault));
            ReportSetupError("Err unpack to", pszOutputFolder, static_cast<DWORD>(s));
            return s;
        }
        // A missing block is only logged: the caller gets kSfxFail without a message to the user.
        TsLogWrite("Err open ", pszBlockName, 0, TRUE);
        return kSfxFail;
    }
    SfxStatus s = DecodeFilePack(stream.Get(), pszOutputFolder, pHeld);
    if (SfxFailed(s)) {
        ReportSetupError("Err unpack to", pszOutputFolder, static_cast<DWORD>(s));
        return s;
    }
    TsLogWrite(" ... Unpacked to", pszOutputFolder, 0, TRUE);
    return kSfxOk;
}

}  // namespace

SfxStatus UnpackSFX(const CMappedFile& package, const char* pszBlockName, const char* pszOutputFolder)
{
    return Unpack(package, pszBlockName, pszOutputFolder, nullptr);
}

SfxStatus UnpackSFX(const CMappedFile& package, const char* pszBlockName, CSafeFolder& folder)
{
    // The path taken from the held folder is what the messages in Unpack name.
    return Unpack(package, pszBlockName, folder.Path().c_str(), &folder);
}

SfxStatus SaveSFX(const CMappedFile& package, const char* pszBlockName, CSafeFolder& folder, const char* pszName,
                  bool bOverwrite)
{
    TsLogWrite("SaveSFX() ", pszBlockName, 0, TRUE);
    // sPath is used only in messages; a null name leaves it ending in a backslash.
    const std::string sPath = folder.Path() + "\\" + (pszName ? pszName : "");
    DWORD dwSize = 0;
    TsFaultInfo fault;
    // When the package is not open, no lookup is done and the payload is null.
    const BYTE* pPayload =
        package.IsOpen() ? FindSfxBlock(package.GetView(), package.GetSize(), pszBlockName, &dwSize, &fault) : nullptr;
    // A read fault is checked before a missing payload, so a fault is not reported as a missing
    // block.
    if (fault.dwError) {
        ReportSetupError("Can't read from package ", package.GetPath().c_str(), TsFaultErrorCode(fault));
        return SfxStatusFromError(TsFaultErrorCode(fault));
    }
    if (!pPayload) {
        TsLogWrite("Err open ", pszBlockName, 0, TRUE);
        return kSfxFail;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD dwError = 0;
    // When the folder is closed or the name is null, CreateNewFile is not called and dwError is
    // still 0, so it is set to ERROR_INVALID_HANDLE.
    if (!folder.IsOpen() || !pszName || !folder.CreateNewFile(pszName, h, dwError, bOverwrite)) {
        if (!folder.IsOpen() || !pszName)
            dwError = ERROR_INVALID_HANDLE;
        ReportSetupError("Err save to ", sPath.c_str(), dwError);
        return SfxStatusFromError(dwError);
    }
    CUniqueFile file(h);
    DWORD dwWritten = 0;
    const BOOL bWritten = ::WriteFile(h, pPayload, dwSize, &dwWritten, nullptr);
    // Release hands the handle to CloseHandle. From then on file is empty, whether or not the
    // close succeeds.
    if (!bWritten || dwWritten != dwSize || !::CloseHandle(file.Release())) {
        // A write that succeeds but is short counts as a full disk: for example, 1000 bytes asked
        // for and 600 written gives ERROR_DISK_FULL. Otherwise the error comes from WriteFile or
        // CloseHandle.
        dwError = bWritten && dwWritten != dwSize ? ERROR_DISK_FULL : ::GetLastError();
        if (dwError == NO_ERROR)
            dwError = ERROR_WRITE_FAULT;
        // Cut short, the file must not stay for a program to read.
        DWORD dwIgnored = 0;
        // When the handle is still held (the write failed), the file is deleted through it. After
        // a failed close, or when that deletion fails, any handle is closed and the name is
        // removed through the folder.
        if (!(file && TsDeleteThroughHandle(file.Get(), dwIgnored))) {
            file.Reset();
            folder.RemoveByName(pszName, dwIgnored);
        }
        ReportSetupError("Err write ", sPath.c_str(), dwError);
        return SfxStatusFromError(dwError);
    }
    TsLogWrite(" ... saved to ", sPath.c_str(), 0, TRUE);
    return kSfxOk;
}

SfxStatus SaveSFX(const CMappedFile& package, const char* pszBlockName, const char* pszPath, bool bOverwrite)
{
    // The folder part ends at the last backslash, found by characters: in a double-byte code
    // page a trail byte may be 0x5C.
    const std::string sPath = pszPath ? pszPath : "";
    size_t nSlash = std::string::npos;
    for (const char* p = sPath.c_str(); *p; p = ::CharNextA(p))
        if (*p == '\\')
            nSlash = static_cast<size_t>(p - sPath.c_str());
    CSafeFolder folder;
    // A path without a backslash never reaches OpenPathToFill, so it fails with this preset error.
    DWORD dwError = ERROR_BAD_PATHNAME;
    std::string sAt = sPath;
    if (nSlash == std::string::npos || !folder.OpenPathToFill(sPath.substr(0, nSlash).c_str(), dwError, &sAt)) {
        TsLogWrite("SaveSFX() ", pszBlockName, 0, TRUE);
        // For a link in the folder's place the message says so and shows no code, but the status
        // is still derived from dwError.
        ReportSetupError(dwError == kTsErrorNotTheListedEntry ? "Err save to (a link is in its place) " : "Err save to ",
                         sAt.c_str(), dwError == kTsErrorNotTheListedEntry ? 0 : dwError);
        return SfxStatusFromError(dwError);
    }
    return SaveSFX(package, pszBlockName, folder, sPath.c_str() + nSlash + 1, bOverwrite);
}
