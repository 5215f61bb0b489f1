// Settings a deployment can set without rebuilding the page. Loaded as a plain
// script so hosts can replace this file; the default sets nothing.
window.__QUILLMOR_DEPLOYMENT_ENV__ = {};
