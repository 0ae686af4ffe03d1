// The records only the AI product keeps.
#pragma once

#include "platform/model/ai_agents.h"
#include "platform/model/ai_conversation.h"
#include "platform/model/ai_eval.h"
#include "platform/model/ai_knowledge.h"
#include "platform/model/ai_ontology.h"
#include "platform/model/ai_retrieval.h"
#include "platform/model/ai_workflow.h"
