#pragma once

// The key and initialisation vector that encipher the built-in event tables,
// set by the build (KRXPTRACE_EVENTDB_CIPHER) and shared by the blob
// generator and the loader.
//
// They only keep the tables from being read as plain text in the program
// file. Anyone holding the program holds the key: this protects nothing and
// must never be used for anything that needs to stay secret.
inline constexpr unsigned kPtrcDbKeySize = 32;
inline constexpr unsigned kPtrcDbIvSize = 16;

extern const unsigned char kPtrcDbKey[kPtrcDbKeySize];
extern const unsigned char kPtrcDbIv[kPtrcDbIvSize];
