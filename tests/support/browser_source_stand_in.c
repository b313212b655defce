/* A module for real OBS in the end-to-end tests and the benchmark: it
 * registers the "browser_source" kind that OBS's browser module would, as an
 * input as large as its "width" and "height" settings that draws nothing.
 * Debian's OBS comes without the browser module, and the test hosts are
 * built without it; with this module loaded, overlays.install can be
 * exercised (and timed) in real OBS without a browser.
 */
#include <obs-module.h>
#include <util/bmem.h>

OBS_DECLARE_MODULE()

struct page {
	uint32_t width;
	uint32_t height;
};

static const char *page_name(void *unused)
{
	UNUSED_PARAMETER(unused);
	return "Browser (stand-in)";
}

static void page_update(void *data, obs_data_t *settings)
{
	struct page *page = data;
	page->width = (uint32_t)obs_data_get_int(settings, "width");
	page->height = (uint32_t)obs_data_get_int(settings, "height");
}

static void *page_create(obs_data_t *settings, obs_source_t *source)
{
	UNUSED_PARAMETER(source);
	struct page *page = bzalloc(sizeof(struct page));
	page_update(page, settings);
	return page;
}

static void page_destroy(void *data)
{
	bfree(data);
}

static void page_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "width", 800);
	obs_data_set_default_int(settings, "height", 600);
}

static uint32_t page_width(void *data)
{
	return ((struct page *)data)->width;
}

static uint32_t page_height(void *data)
{
	return ((struct page *)data)->height;
}

static void page_render(void *data, gs_effect_t *effect)
{
	UNUSED_PARAMETER(data);
	UNUSED_PARAMETER(effect);
}

bool obs_module_load(void)
{
	struct obs_source_info info = {0};
	info.id = "browser_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = page_name;
	info.create = page_create;
	info.destroy = page_destroy;
	info.update = page_update;
	info.get_defaults = page_defaults;
	info.get_width = page_width;
	info.get_height = page_height;
	info.video_render = page_render;
	obs_register_source(&info);
	return true;
}
