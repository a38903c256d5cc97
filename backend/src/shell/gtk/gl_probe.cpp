// The machine's side of the GL layers choice: is there a GPU render node,
// and what does the GL that WebKit would draw with call itself. Asked through
// EGL without any window (Mesa's surfaceless platform, as WebKit's own GL
// runs), so nothing shows and the display is not needed.
#include "shell/gtk/gl_probe.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "sys/setting.h"

namespace tinkerholt::gtk {

namespace {

bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

bool has_extension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)); p += n) {
        const bool starts = p == list || p[-1] == ' ';
        const bool ends = p[n] == '\0' || p[n] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

// GL_RENDERER of a GLES context on the default EGL device, or "" when no
// context could be made current.
std::string gl_renderer() {
    EGLDisplay display = EGL_NO_DISPLAY;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (has_extension(client, "EGL_MESA_platform_surfaceless") &&
        has_extension(client, "EGL_EXT_platform_base")) {
        display =
            eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return "";
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display, &major, &minor)) return "";

    std::string renderer;
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (eglBindAPI(EGL_OPENGL_ES_API) && has_extension(extensions, "EGL_KHR_surfaceless_context")) {
        const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint found = 0;
        const bool chosen = eglChooseConfig(display, config_attrs, &config, 1, &found) && found > 0;
        const bool configless = has_extension(extensions, "EGL_KHR_no_config_context");
        const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context = EGL_NO_CONTEXT;
        if (chosen || configless) {
            context = eglCreateContext(display, chosen ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                                       context_attrs);
        }
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* name = glGetString(GL_RENDERER)) {
                    renderer = reinterpret_cast<const char*>(name);
                }
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return renderer;
}

GlLayersChoice probe() {
    const std::string setting = sys::setting("TINKERHOLT_GL_LAYERS", "");
    // A forced choice or a machine without a render node needs no GL at
    // all: nothing is loaded to ask.
    if (setting == "1" || setting == "0") return choose_gl_layers(setting, false, "");
    if (!has_render_node()) return choose_gl_layers(setting, false, "");
    return choose_gl_layers(setting, true, gl_renderer());
}

}  // namespace

const GlLayersChoice& gl_layers_for_this_machine() {
    static const GlLayersChoice choice = probe();
    return choice;
}

}  // namespace tinkerholt::gtk
