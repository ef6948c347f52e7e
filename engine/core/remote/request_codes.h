// Codes of the remote requests this client sends (the position of the
// request in the protocol's list; RequestCodeName gives every code's name).
#pragma once

#include <cstdint>

namespace kelpar {

inline constexpr uint16_t REQUEST_RECONNECT = 0;
inline constexpr uint16_t REQUEST_LOGIN = 1;
inline constexpr uint16_t REQUEST_LOGOUT = 2;
inline constexpr uint16_t REQUEST_SESSIONPARAMS = 3;
inline constexpr uint16_t REQUEST_OPENDATADIR = 5;
inline constexpr uint16_t REQUEST_CLOSEDATADIR = 6;
inline constexpr uint16_t REQUEST_ADDPASSWORD = 7;
inline constexpr uint16_t REQUEST_DELPASSWORD = 8;
inline constexpr uint16_t REQUEST_DELALLPASSWORDS = 9;
inline constexpr uint16_t REQUEST_STARTTXN = 11;
inline constexpr uint16_t REQUEST_COMMITTXN = 12;
inline constexpr uint16_t REQUEST_ROLLBACKTXN = 13;
inline constexpr uint16_t REQUEST_CREATECURSOR = 14;
inline constexpr uint16_t REQUEST_OPENCURSOR = 15;
inline constexpr uint16_t REQUEST_CLOSECURSOR = 16;
inline constexpr uint16_t REQUEST_CLONECURSOR = 17;
inline constexpr uint16_t REQUEST_FREECURSOR = 18;
inline constexpr uint16_t REQUEST_SETINDEXNAME = 19;
inline constexpr uint16_t REQUEST_SETTOBEGIN = 20;
inline constexpr uint16_t REQUEST_SETTOEND = 21;
inline constexpr uint16_t REQUEST_SETTORECNO = 22;
inline constexpr uint16_t REQUEST_SETTORECBUF = 23;
inline constexpr uint16_t REQUEST_GETCURRECORD = 24;
inline constexpr uint16_t REQUEST_CLONECURRECORD = 25;
inline constexpr uint16_t REQUEST_GETNEXTRECORD = 26;
inline constexpr uint16_t REQUEST_GETPRIORRECORD = 27;
inline constexpr uint16_t REQUEST_APPENDRECORD = 28;
inline constexpr uint16_t REQUEST_MODIFYRECORD = 29;
inline constexpr uint16_t REQUEST_DELETERECORD = 30;
inline constexpr uint16_t REQUEST_FLUSHBUFFERS = 31;
inline constexpr uint16_t REQUEST_REFRESH = 33;
inline constexpr uint16_t REQUEST_SETTOBOOKMARK = 34;
inline constexpr uint16_t REQUEST_FIND = 35;
inline constexpr uint16_t REQUEST_SETRANGE = 36;
inline constexpr uint16_t REQUEST_RESETRANGE = 37;
inline constexpr uint16_t REQUEST_WRITEUNLOCKRECORD = 42;
inline constexpr uint16_t REQUEST_GETDATAHEADER = 45;
inline constexpr uint16_t REQUEST_TABLEEXISTS = 46;
inline constexpr uint16_t REQUEST_CREATETABLE = 48;
inline constexpr uint16_t REQUEST_RESTRUCTURETABLE = 49;
inline constexpr uint16_t REQUEST_EMPTYTABLE = 52;
inline constexpr uint16_t REQUEST_DELETETABLE = 53;
inline constexpr uint16_t REQUEST_RENAMETABLE = 54;
inline constexpr uint16_t REQUEST_ADDSECONDARYINDEX = 58;
inline constexpr uint16_t REQUEST_DELETEINDEX = 59;
inline constexpr uint16_t REQUEST_SUPPRESSAUTOINC = 61;
inline constexpr uint16_t REQUEST_OPENBLOB = 62;
inline constexpr uint16_t REQUEST_FREEBLOB = 63;
inline constexpr uint16_t REQUEST_FREEALLBLOBS = 64;
inline constexpr uint16_t REQUEST_GETBLOB = 65;
inline constexpr uint16_t REQUEST_PUTBLOB = 66;
inline constexpr uint16_t REQUEST_TRUNCATEBLOB = 67;
inline constexpr uint16_t REQUEST_GETBLOBSIZE = 68;
inline constexpr uint16_t REQUEST_ADDEXPRFILTER = 69;
inline constexpr uint16_t REQUEST_ADDCALLBACKFILTER = 70;
inline constexpr uint16_t REQUEST_DROPFILTER = 71;
inline constexpr uint16_t REQUEST_ACTIVATEFILTER = 72;
inline constexpr uint16_t REQUEST_DEACTIVATEFILTER = 73;
inline constexpr uint16_t REQUEST_CALLBACKRESPONSE = 75;
inline constexpr uint16_t REQUEST_CREATESTMT = 76;
inline constexpr uint16_t REQUEST_PREPARESTMT = 77;
inline constexpr uint16_t REQUEST_SETSTMTPARAMS = 78;
inline constexpr uint16_t REQUEST_EXECUTESTMT = 79;
inline constexpr uint16_t REQUEST_FREESTMT = 80;
inline constexpr uint16_t REQUEST_CONNECTPARAMS = 82;

// Requests that change no data and hold nothing on the server: reads and the
// moves of a cursor, which carry the position they start from, so running
// one twice answers the same. After a lost connection only these are sent
// again once they went out whole; any other may have run on the server, and
// running it twice could change data twice.
constexpr bool RequestOnlyReads(uint16_t code) {
    switch (code) {
        case REQUEST_SETINDEXNAME:
        case REQUEST_SETTOBEGIN:
        case REQUEST_SETTOEND:
        case REQUEST_SETTORECNO:
        case REQUEST_SETTORECBUF:
        case REQUEST_GETCURRECORD:
        case REQUEST_CLONECURRECORD:
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD:
        case REQUEST_REFRESH:
        case REQUEST_SETTOBOOKMARK:
        case REQUEST_FIND:
        case REQUEST_SETRANGE:
        case REQUEST_RESETRANGE:
        case REQUEST_GETDATAHEADER:
        case REQUEST_TABLEEXISTS:
        case REQUEST_GETBLOB:
        case REQUEST_GETBLOBSIZE:
            return true;
        default:
            return false;
    }
}

// The handshake exchanges travel uncompressed on every connection kind.
constexpr bool IsHandshakeRequest(uint16_t code) {
    return code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT;
}

}  // namespace kelpar
