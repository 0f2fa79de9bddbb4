"""The layering check: the tree holds the layers, and each rule catches its break."""

import os
import shutil
import tempfile
import unittest

import check_layering


class Layering(unittest.TestCase):
    def test_the_tree_holds_the_layers(self):
        self.assertEqual(check_layering.breaks(check_layering.ROOT), [])

    def test_each_rule_catches_its_break(self):
        # (file, its text, the message expected or None when the include is allowed)
        cases = [
            ("lib/log/log.cpp", '#include "mvc/models/app.h"\n', "a library includes the application"),
            ("lib/log/log.cpp", '#include "routes.h"\n', "a library includes the application"),
            ("lib/log/log.cpp", '#include "../../src/routes.h"\n',
             "a library includes the application"),
            ("lib/log/log.cpp", '#include "text/ascii.h"\n', None),
            ("lib/log/log.cpp", '#include "log.h"\n', None),
            ("lib/http/router.cpp", "#include <boost/beast/http.hpp>\n",
             "Boost outside lib/http's server sources"),
            ("lib/http/server.h", "#include <boost/asio.hpp>\n",
             "Boost outside lib/http's server sources"),
            ("src/main.cpp", "  #  include <boost/asio/io_context.hpp>\n",
             "Boost outside lib/http's server sources"),
            ("lib/http/server.cpp", "#include <boost/beast/http.hpp>\n", None),
            ("src/mvc/models/cache.cpp", '#include "mvc/controllers/static.h"\n',
             "a model includes a controller"),
            ("src/mvc/models/models_pages/post.cpp",
             '#include "mvc/controllers/controllers_pages/post_page.h"\n',
             "a model includes a controller"),
            ("src/mvc/controllers/static.cpp", '#include "mvc/models/app.h"\n', None),
        ]
        existing = ["lib/log/log.h", "lib/text/ascii.h", "src/routes.h", "src/mvc/models/app.h",
                    "src/mvc/controllers/static.h",
                    "src/mvc/controllers/controllers_pages/post_page.h"]
        for path, text, message in cases:
            with self.subTest(path=path, text=text):
                root = tempfile.mkdtemp(prefix="porch-layering-")
                try:
                    for rel, content in [(p, "") for p in existing] + [(path, text)]:
                        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                            f.write(content)
                    found = check_layering.breaks(root)
                    if message is None:
                        self.assertEqual(found, [])
                    else:
                        self.assertEqual(len(found), 1, found)
                        self.assertTrue(found[0].startswith(path + ":1: #include "), found)
                        self.assertTrue(found[0].endswith(": " + message), found)
                finally:
                    shutil.rmtree(root)

    def test_a_cycle_among_the_engines_stages_is_caught(self):
        # (files and their text, the breaks expected): a module is a header and its source.
        engine = "lib/htmltemplate/"
        cases = [
            # A header that includes a header that includes it.
            ({"a.h": '#include "htmltemplate/b.h"\n', "b.h": '#include "htmltemplate/a.h"\n'},
             [engine + 'b.h:1: #include "htmltemplate/a.h": an include cycle: a -> b -> a']),
            # Through a source: b.cpp includes a.h, a.h includes b.h.
            ({"a.h": '#include "htmltemplate/b.h"\n', "b.h": "",
              "b.cpp": '#include "htmltemplate/b.h"\n#include "htmltemplate/a.h"\n'},
             [engine + 'b.cpp:2: #include "htmltemplate/a.h": an include cycle: a -> b -> a']),
            # A cycle is reported once, at the include that closes it.
            ({"a.h": '#include "htmltemplate/b.h"\n', "b.h": '#include "htmltemplate/c.h"\n',
              "c.cpp": '#include "htmltemplate/a.h"\n', "c.h": ""},
             [engine + 'c.cpp:1: #include "htmltemplate/a.h": an include cycle: a -> b -> c -> a']),
            # Layers: each includes only those below it; a source includes its own header; a
            # test includes what it likes; other libraries are not the engine.
            ({"a.h": "", "a.cpp": '#include "htmltemplate/a.h"\n',
              "b.h": '#include "htmltemplate/a.h"\n',
              "b.cpp": '#include "htmltemplate/b.h"\n#include "text/ascii.h"\n',
              "a_test.cpp": '#include "htmltemplate/b.h"\n'}, []),
        ]
        for files, want in cases:
            with self.subTest(files=sorted(files)):
                root = tempfile.mkdtemp(prefix="porch-layering-")
                try:
                    os.makedirs(os.path.join(root, engine))
                    os.makedirs(os.path.join(root, "lib/text"))
                    open(os.path.join(root, "lib/text/ascii.h"), "w").close()
                    for name, text in files.items():
                        with open(os.path.join(root, engine, name), "w", encoding="utf-8") as f:
                            f.write(text)
                    self.assertEqual(check_layering.breaks(root), want)
                finally:
                    shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
