# generated from kxtav_messages.tbl: do not edit
"""The package's texts, as the message table gives them: (set, number,
default text) of a message by name, and the literals used as they stand."""
py_no_library = (902, 470, b"libkxtav cannot be loaded (%s): %s")
py_records = (902, 471, b"libkxtav (%s) holds records that this module does not know")
py_no_plugin = (902, 472, b"the Pixar plug-in is not loaded (plug-ins directory %s)")
py_cannot_open = (902, 473, b"%s cannot be opened as a Pixar picture")
py_no_picture = (902, 474, b"%s holds no picture that can be read")
py_scan_unread = (902, 475, b"scanline %d cannot be read")
py_no_memory = (902, 476, b"out of memory")
py_cannot_write = (902, 477, b"%s cannot be written as a Pixar picture")
py_scan_unwritten = (902, 478, b"scanline %d cannot be written")
py_unfinished = (902, 479, b"%s could not be finished")
py_not_pixar = (902, 480, b"not a Pixar picture")
py_changed = (902, 481, b"%s changed while it was read")
py_mode = (902, 482, b"cannot write mode %s as a Pixar picture")
py_label_gamma = (902, 483, b"the picture's label records gamma %g, outside 0.01 to 100: it is not used")
py_save_gamma = (902, 484, b"gamma %s gives a picture gamma outside 0.01 to 100: the file records none")
PY_DESCRIPTION = b"Pixar picture".decode()
