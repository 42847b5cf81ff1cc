// Keeps a static library valid while its directory has no sources of its own yet.
