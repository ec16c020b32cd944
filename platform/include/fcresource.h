// Resources of a driver image. Windows keeps a .sys image's resources by type and name in its
// resource section; a module built here carries each resource as a named section
// ".rsrc.<TYPE>.<NAME>" that the host reads from the module file (names compare without case).
// Driver code: only attributes, no code.
#pragma once

// Places the definition that follows in the resource `Type`/`Name`, for example
//   FC_RESOURCE(MOFDATA, MOFRESOURCE) const char TvMof[] = "...";
#define FC_RESOURCE(Type, Name) __attribute__((section(".rsrc." #Type "." #Name), used))
