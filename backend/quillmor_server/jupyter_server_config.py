# The notebook server's configuration, given to it with --config.
# Jupyter Server (JupyterLab) reads the ServerApp section; the classic
# notebook server reads NotebookApp. Both load the Quillmor extension, which
# adds the command relay socket and sends "/lab" to the notebook list when
# JupyterLab is not there.
c = get_config()  # noqa: F821

c.ServerApp.open_browser = False
c.ServerApp.jpserver_extensions = {"quillmor_server.notebook_extension": True}
# The page embeds the server in a frame of the desktop window.
c.ServerApp.tornado_settings = {"headers": {"Content-Security-Policy": "frame-ancestors 'self' quillmor: app:"}}

c.NotebookApp.open_browser = False
c.NotebookApp.nbserver_extensions = {"quillmor_server.notebook_extension": True}
c.NotebookApp.tornado_settings = {"headers": {"Content-Security-Policy": "frame-ancestors 'self' quillmor: app:"}}
