#pragma once
// Shared set-up of the fuzz targets: a private, size-capped log directory, so the logger's
// lines for hostile input neither fill the disk nor land in the user's cache.
void fuzz_env_init();
