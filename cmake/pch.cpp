// The translation unit the shared precompiled headers are made for (see
// cmake/CorvanePch.cmake); it has no code of its own.
