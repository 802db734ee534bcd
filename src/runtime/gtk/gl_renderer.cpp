/*
 * Reads the name of the GL renderer behind a GDK display by making a temporary GLES 2 context
 * current just long enough to ask for it. display_gl_renderer gets the EGL display from GDK's X11
 * or Wayland connection, initializes it, has make_current_context set up the context, copies the
 * name and then releases what was made. A step that fails yields an empty string.
 */
#include "runtime/gtk/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>

namespace mirv {

namespace {

constexpr unsigned gl_renderer_name = 0x1F01;  // GL_RENDERER
using get_string_fn = const unsigned char* (*)(unsigned);

// Matches whole space-separated names: "EGL_KHR_image" is not found in "EGL_KHR_image_base",
// because the character after the match is '_', and the search goes on from there.
bool has_extension(const char* list, const char* name) {
    if (!list) return false;
    const std::size_t n = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + n, name))
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

EGLDisplay egl_display_of(GdkDisplay* display) {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display) return EGL_NO_DISPLAY;
    if (GDK_IS_X11_DISPLAY(display))
        return get_platform_display(EGL_PLATFORM_X11_KHR, GDK_DISPLAY_XDISPLAY(display), nullptr);
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return get_platform_display(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
    return EGL_NO_DISPLAY;
}

// A GLES 2 context current on this thread: without a surface where EGL allows it, else on a
// 1×1 off-screen buffer (`surface`).
EGLContext make_current_context(EGLDisplay dpy, EGLSurface& surface) {
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const char* extensions = eglQueryString(dpy, EGL_EXTENSIONS);
    // Both are needed: one to create a context without a config, the other to make it current
    // without a surface. If either call fails, the buffer below is tried.
    if (has_extension(extensions, "EGL_KHR_no_config_context") &&
        has_extension(extensions, "EGL_KHR_surfaceless_context")) {
        EGLContext context = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return context;
            eglDestroyContext(dpy, context);
        }
    }
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    if (!eglChooseConfig(dpy, config_attributes, &config, 1, &found) || found < 1) return EGL_NO_CONTEXT;
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(dpy, config, size);
    if (surface == EGL_NO_SURFACE) return EGL_NO_CONTEXT;
    EGLContext context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (context != EGL_NO_CONTEXT && eglMakeCurrent(dpy, surface, surface, context)) return context;
    if (context != EGL_NO_CONTEXT) eglDestroyContext(dpy, context);
    eglDestroySurface(dpy, surface);
    // Reset so that the caller does not destroy the surface a second time.
    surface = EGL_NO_SURFACE;
    return EGL_NO_CONTEXT;
}

}  // namespace

std::string display_gl_renderer(GdkDisplay* display) {
    if (!display) return {};
    EGLDisplay dpy = egl_display_of(display);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) return {};
    // Must precede context creation, since eglCreateContext makes a context for the API bound on
    // this thread.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return {};
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = make_current_context(dpy, surface);
    if (context == EGL_NO_CONTEXT) return {};
    std::string name;
    // The string belongs to GL, so it is copied while the context is still current.
    if (auto get_string = reinterpret_cast<get_string_fn>(eglGetProcAddress("glGetString")))
        if (const unsigned char* text = get_string(gl_renderer_name)) name = reinterpret_cast<const char*>(text);
    // Released first, because a context that is still current is not really destroyed until it
    // stops being so.
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(dpy, surface);
    // Not terminated: see the header.
    return name;
}

}  // namespace mirv
