// The model store layout is header-only (platform/ModelStore.h); this file keeps
// the module's library non-empty until the engine lands.
