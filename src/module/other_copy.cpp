/*
 * Walks libobs's loaded modules for one other than self with the same file name, and returns its
 * binary path, or its file name when there is none.
 */
#include "module/other_copy.h"

#include <cstring>

namespace {
struct CopySearch {
	obs_module_t *self;
	const char *fileName;
	std::string found;
};

void visitModule(void *param, obs_module_t *module)
{
	auto *search = static_cast<CopySearch *>(param);
	// Once found is set, later modules are skipped, so the first match wins.
	if (module == search->self || !search->found.empty())
		return;
	const char *fileName = obs_get_module_file_name(module);
	if (!fileName || std::strcmp(fileName, search->fileName) != 0)
		return;
	const char *binary = obs_get_module_binary_path(module);
	search->found = binary ? binary : fileName;
}
}

std::string otherLoadedCopy(obs_module_t *self)
{
	const char *fileName = self ? obs_get_module_file_name(self) : nullptr;
	if (!fileName)
		return {};
	CopySearch search{self, fileName, {}};
	obs_enum_modules(visitModule, &search);
	return search.found;
}
