#!/usr/bin/env python3
"""The layering check on small scratch repositories: each case is one tree and the edges it must report."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")


def run_check(tree, *options):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        subprocess.run(["git", "-C", root, "init", "-q"], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        result = subprocess.run([sys.executable, SCRIPT, "--root", root, *options], capture_output=True, text=True)
        return result.returncode, [l for l in result.stderr.splitlines() if not l.endswith("against the layering")]


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward includes pass",
             {"Mac/Common/A/A.cpp": '#include "Common/PlatformKit/core/X.h"\n#include "Frameworks/F/F.h"\n',
              "Common/AgentKit/a/A.h": '#include "Common/PlatformKit/core/X.h"\n#include <vector>\n',
              "Fetchling/S/S.cpp": '#include "Fetchling/P/P.h"\n#include "Mac/Common/IPC/K.h"\n'}, []),
            ("upward include from the portable kit",
             {"Common/PlatformKit/core/Scratch.cpp": '#include <string>\n#include "Mac/Common/Logging/BXLog.h"\n'},
             ["Common/PlatformKit/core/Scratch.cpp:2: includes Mac/Common/Logging/BXLog.h: "
              "PlatformKit may not reach up into Mac/Common"]),
            ("PlatformKit into AgentKit",
             {"Common/PlatformKit/net/D.h": '  #  include "Common/AgentKit/crypto/Digest.h"\n'},
             ["Common/PlatformKit/net/D.h:1: includes Common/AgentKit/crypto/Digest.h: "
              "PlatformKit may not reach up into AgentKit"]),
            ("the shared layer into a program folder",
             {"Mac/Common/Web/W.cpp": '#include "Fetchling/Protocol/P.h"\n', "Fetchling/Protocol/P.h": ""},
             ["Mac/Common/Web/W.cpp:1: includes Fetchling/Protocol/P.h: Mac/Common may not reach up into Fetchling"]),
            ("one program into another",
             {"qvagentd/main.cpp": '#include "Fetchling/Service/T.h"\n', "Fetchling/Service/T.h": ""},
             ["qvagentd/main.cpp:1: includes Fetchling/Service/T.h: "
              "qvagentd may not reach into the program folder Fetchling"]),
            ("tests are not production files",
             {"Common/PlatformKit/core/tests/T.cpp": '#include "Mac/Common/Logging/BXLog.h"\n'}, []),
            ("an upward link",
             {"Common/PlatformKit/core/CMakeLists.txt": "bx_library(pk_core)\n"
                                                         "target_link_libraries(pk_core PUBLIC mac_logging) # seam\n",
              "Mac/Common/Logging/CMakeLists.txt": "bx_library(mac_logging LIBS fw_log)\n",
              "Frameworks/Log/CMakeLists.txt": "bx_library(fw_log)\n"},
             ["Common/PlatformKit/core/CMakeLists.txt: pk_core links mac_logging: "
              "PlatformKit may not reach up into Mac/Common"]),
            ("a link into a program folder's library",
             {"Mac/Common/Web/CMakeLists.txt": "bx_library(mac_web LIBS fetchling_protocol pk_web)\n",
              "Fetchling/Protocol/CMakeLists.txt": "bx_library(fetchling_protocol)\n",
              "Common/PlatformKit/web/CMakeLists.txt": "bx_library(pk_web)\n"},
             ["Mac/Common/Web/CMakeLists.txt: mac_web links fetchling_protocol: "
              "Mac/Common may not reach up into Fetchling"]),
            ("a forward declaration of an agent kit name in the portable kit",
             {"Common/PlatformKit/dispatch/D.h": "#pragma once\nnamespace ak {\nnamespace RebootControl {\n"
                                                 "class RebootLocks;\n}\n}  // namespace ak\n"},
             ["Common/PlatformKit/dispatch/D.h:2: names the namespace ak: "
              "PlatformKit may not name a higher layer's namespace"]),
            ("higher namespaces in code, not in comments or texts",
             {"Common/PlatformKit/core/C.cpp": '// fed by ak::scheduler\nconst char* kText = "ak::x";\n'
                                               "/* ak::y\n */ void F(ak::dispatch::CTask&);\n"
                                               "namespace ak::dispatch { }\nusing namespace ak;\n",
              "Frameworks/Log/L.h": "pk::CGuid Id();\nnamespace pk {}\nstd::string a_ak::b;\n",
              "Common/AgentKit/a/A.h": "namespace ak { pk::CGuid g; }\n",
              "Mac/Common/M.cpp": "ak::X x; pk::Y y;\n",
              "Common/PlatformKit/core/tests/T.cpp": "ak::dispatch::CTask task;\n"},
             ["Common/PlatformKit/core/C.cpp:4: names the namespace ak: "
              "PlatformKit may not name a higher layer's namespace",
              "Common/PlatformKit/core/C.cpp:5: names the namespace ak: "
              "PlatformKit may not name a higher layer's namespace",
              "Common/PlatformKit/core/C.cpp:6: names the namespace ak: "
              "PlatformKit may not name a higher layer's namespace",
              "Frameworks/Log/L.h:1: names the namespace pk: Frameworks may not name a higher layer's namespace",
              "Frameworks/Log/L.h:2: names the namespace pk: Frameworks may not name a higher layer's namespace"]),
            ("a framework folder is shared by programs and uses the shared layer",
             {"qvagentd/mqtt/M.cpp": '#include "Ferrule/QVMQTTProtocol.h"\n',
              "Ferrule/QVMQTTProtocol.h": '#include "Mac/Common/IPC/XPCProtocolTable.h"\n'
                                          '#include "Frameworks/XPC/NSXPCInterface.h"\n',
              "Ferrule/CMakeLists.txt": "bx_library(ferrule LIBS fw_xpc mac_ipc)\n",
              "qvagentd/mqtt/CMakeLists.txt": "bx_library(qvagentd_mqtt LIBS ferrule)\n",
              "Mac/Common/IPC/CMakeLists.txt": "bx_library(mac_ipc)\n",
              "Frameworks/XPC/CMakeLists.txt": "bx_library(fw_xpc)\n"}, []),
            ("a framework folder reaches no program, and no lower layer reaches it",
             {"Ferrule/Q.h": '#include "qvagentd/mqtt/MQTTService.h"\n', "qvagentd/mqtt/MQTTService.h": "",
              "Common/AgentKit/mqtt/M.h": '#include "Ferrule/Q.h"\n',
              "Ferrule/CMakeLists.txt": "bx_library(ferrule LIBS qvagentd_mqtt)\n",
              "qvagentd/mqtt/CMakeLists.txt": "bx_library(qvagentd_mqtt)\n"},
             ["Common/AgentKit/mqtt/M.h:1: includes Ferrule/Q.h: AgentKit may not reach up into Ferrule",
              "Ferrule/Q.h:1: includes qvagentd/mqtt/MQTTService.h: Ferrule may not reach up into qvagentd",
              "Ferrule/CMakeLists.txt: ferrule links qvagentd_mqtt: Ferrule may not reach up into qvagentd"]),
            ("the engine SDK framework is linked by programs and uses the shared layer and frameworks",
             {"qvtelemetryreporter/R.cpp": '#include "bxEngineSDK/IPCService.h"\n',
              "bxEngineSDK/IPCService.h": '#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"\n'
                                          '#include "Ferrule/QVMQTTProtocol.h"\n',
              "bxEngineSDK/CMakeLists.txt": "bx_library(bx_enginesdk LIBS mac_enginesdk)\n",
              "qvtelemetryreporter/CMakeLists.txt": "bx_library(reporter LIBS bx_enginesdk)\n",
              "Mac/Common/EngineSDK/CMakeLists.txt": "bx_library(mac_enginesdk)\n"}, []),
            ("the engine SDK framework reaches no program, and the shared layer does not reach it",
             {"bxEngineSDK/I.cpp": '#include "qvagentd/EngineSDK/EngineSDKV1_0.h"\n',
              "qvagentd/EngineSDK/EngineSDKV1_0.h": "",
              "Mac/Common/EngineSDK/E.h": '#include "bxEngineSDK/I.h"\n',
              "Ferrule/F.h": '#include "bxEngineSDK/I.h"\n',
              "bxEngineSDK/CMakeLists.txt": "bx_library(bx_enginesdk LIBS qvagentd_enginesdk)\n",
              "qvagentd/EngineSDK/CMakeLists.txt": "bx_library(qvagentd_enginesdk)\n"},
             ["Ferrule/F.h:1: includes bxEngineSDK/I.h: Ferrule may not reach up into bxEngineSDK",
              "Mac/Common/EngineSDK/E.h:1: includes bxEngineSDK/I.h: Mac/Common may not reach up into bxEngineSDK",
              "bxEngineSDK/I.cpp:1: includes qvagentd/EngineSDK/EngineSDKV1_0.h: "
              "bxEngineSDK may not reach up into qvagentd",
              "bxEngineSDK/CMakeLists.txt: bx_enginesdk links qvagentd_enginesdk: "
              "bxEngineSDK may not reach up into qvagentd"]),
            ("a folder loop inside a program, through an include and a link",
             {"qvagentd/A/A.cpp": '#include "qvagentd/B/B.h"\n#include "qvagentd/Top.h"\n',
              "qvagentd/B/B.cpp": '#include "qvagentd/B/B.h"\n',
              "qvagentd/B/CMakeLists.txt": "bx_library(qvagentd_b LIBS qvagentd_c)\n",
              "qvagentd/C/deep/CMakeLists.txt": "bx_library(qvagentd_c)\n"
                                                "target_link_libraries(qvagentd_c PUBLIC qvagentd_a)\n",
              "qvagentd/A/CMakeLists.txt": "bx_library(qvagentd_a)\n",
              "qvagentd/C/tests/T.cpp": '#include "qvagentd/B/B.h"\n',
              "qvagentd/Top.cpp": '#include "qvagentd/A/A.h"\n'},
             ["folder loop qvagentd/A -> qvagentd/B -> qvagentd/C -> qvagentd/A: "
              "qvagentd/A/A.cpp:1 includes qvagentd/B/B.h; qvagentd/B/CMakeLists.txt: qvagentd_b links qvagentd_c; "
              "qvagentd/C/deep/CMakeLists.txt: qvagentd_c links qvagentd_a"]),
            ("folders of a program depending one way, and the top folder both ways",
             {"qvagentd/A/A.cpp": '#include "qvagentd/B/B.h"\n#include "qvagentd/Top.h"\n',
              "qvagentd/B/B.cpp": '#include "qvagentd/Top.h"\n',
              "qvagentd/B/tests/T.cpp": '#include "qvagentd/A/A.h"\n',
              "qvagentd/Top.cpp": '#include "qvagentd/A/A.h"\n#include "qvagentd/B/B.h"\n'}, []),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                code, problems = run_check(tree)
                self.assertEqual(problems, expected)
                self.assertEqual(code, 1 if expected else 0)

    def test_tests_option_checks_test_code_and_lets_it_use_shared_support(self):
        tree = {"Common/PlatformKit/core/tests/T.cpp":
                '#include "tests/support/TempDir.h"\n#include "Mac/Common/Logging/BXLog.h"\n'
                '#include "Common/PlatformKit/core/tests/Own.h"\n#include "tools/bxpackage/ZipWriter.h"\n'
                '#include "Mac/Common/Zip/tests/ZipTestSupport.h"\n',
                "Common/PlatformKit/core/tests/helpers/H.cpp": '#include "Common/PlatformKit/core/tests/Own.h"\n',
                "tests/support/S.h": '#include "Frameworks/XPC/tests/TestSupport.h"\n',
                "bench/web/B.cpp": '#include "Fetchling/Service/tests/Server.h"\n#include "bench/web/Own.h"\n',
                "Frameworks/Log/Log.cpp": '#include "tests/support/TempDir.h"\n'}
        self.assertEqual(run_check(tree)[1], ["Frameworks/Log/Log.cpp:1: includes tests/support/TempDir.h: "
                                              "production code may not include test code"])
        code, problems = run_check(tree, "--tests")
        self.assertEqual(code, 1)
        why = "a test may not include another test folder ({}); shared test code belongs in tests/support"
        self.assertEqual(problems, [
            "Common/PlatformKit/core/tests/T.cpp:5: includes Mac/Common/Zip/tests/ZipTestSupport.h: "
            + why.format("Mac/Common/Zip/tests/"),
            "Frameworks/Log/Log.cpp:1: includes tests/support/TempDir.h: production code may not include test code",
            "bench/web/B.cpp:1: includes Fetchling/Service/tests/Server.h: " + why.format("Fetchling/Service/tests/"),
            "tests/support/S.h:1: includes Frameworks/XPC/tests/TestSupport.h: " + why.format("Frameworks/XPC/tests/")])

if __name__ == "__main__":
    unittest.main()
