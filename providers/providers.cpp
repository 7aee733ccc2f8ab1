// The provider layer: runtime, HTTP engine, transports and typed adapters.
// This translation unit anchors the library while its pieces are added.
namespace korvel::providers {}
